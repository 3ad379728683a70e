"""An application that keeps its session and gives it one of its own methods as the event
callback forms a reference cycle through the session; the garbage collector must be able to
break it once the session is no longer connected, and must leave a connected one alone."""
import asyncio
import gc
import weakref

import pytest

from conftest import FAST, MockController
from emberlink import grbl


class App:
    """Holds its session, whose event callback is one of the app's own bound methods."""

    def __init__(self, mock, config=None, event_callback=True):
        merged = dict(FAST)
        merged.update(config or {})
        self.events = []
        self.session = grbl.GrblSession.with_transport(mock, merged, None, self.on_event if event_callback else None)

    def on_event(self, name, payload):
        self.events.append(name)


async def collected(ref, timeout=5.0):
    """True once `ref` is dead after gc.collect(); the session's tasks end on worker threads, so
    their last reference to the session may drop a moment after disconnect() resolved."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while True:
        gc.collect()
        if ref() is None:
            return True
        if loop.time() > deadline:
            return False
        await asyncio.sleep(0.01)


@pytest.mark.parametrize("callback_kind", ["bound method", "closure over the app"])
def test_a_never_connected_app_is_collected(callback_kind):
    app = App(grbl.MockTransport())
    if callback_kind == "closure over the app":
        app.session = grbl.GrblSession.with_transport(
            grbl.MockTransport(), dict(FAST), None, lambda name, payload: app.on_event(name, payload)
        )
    ref = weakref.ref(app)
    del app
    gc.collect()
    assert ref() is None


def test_a_connected_app_is_kept_and_collected_once_disconnected():
    async def body():
        mock = grbl.MockTransport()
        controller = MockController(mock)
        controller.start()
        try:
            app = App(mock)
            session = app.session
            await session.connect()
            ref = weakref.ref(app)
            del app

            # Connected: the session's tasks still deliver to the app, so nothing is collected.
            gc.collect()
            assert ref() is not None
            deadline = asyncio.get_running_loop().time() + 5.0
            while "connection_status_changed" not in ref().events:
                assert asyncio.get_running_loop().time() < deadline, "the app never heard of its connection"
                await asyncio.sleep(0.01)
            gc.collect()
            assert ref() is not None

            await session.disconnect()
            del session
            assert await collected(ref)
        finally:
            await controller.stop()

    asyncio.run(asyncio.wait_for(body(), 30.0))


def test_an_app_whose_progress_callback_is_registered_is_collected():
    # The progress callback of the latest run stays registered after the job; it is one more
    # path of the cycle, which the collector must see as well.
    async def body():
        app = App(grbl.MockTransport(), event_callback=False)
        await app.session.run("G0 X1", progress_callback=app.on_event)  # not connected: ends at once
        ref = weakref.ref(app)
        del app
        assert await collected(ref)

    asyncio.run(asyncio.wait_for(body(), 30.0))
