from emberlink_send.cli import main

raise SystemExit(main())
