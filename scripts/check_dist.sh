#!/usr/bin/env bash
# Checks that the wheel in dist/ works on a machine without the build's libraries: installed
# into a fresh virtual environment, every ELF file it brings needs nothing beyond the C/C++
# runtime that is not inside the wheel, and the module imports and runs its regular
# expressions and formatting with the system copies of the bundled libraries made unreadable
# (in a private mount namespace, where the machine allows one).
set -euo pipefail
cd "$(dirname "$0")/.."

shopt -s nullglob
wheels=(dist/emberlink-*.whl)
if [ ${#wheels[@]} -ne 1 ]; then
  echo "check_dist: expected one wheel in dist/ (run make dist), found ${#wheels[@]}" >&2
  exit 1
fi
wheel=${wheels[0]}
fail() { echo "check_dist: $*" >&2; exit 1; }

case "$(basename "$wheel")" in
  *-cp310-abi3-manylinux_*) ;;
  *) fail "$(basename "$wheel") lacks the cp310-abi3 and manylinux tags" ;;
esac

work=$(mktemp -d "${TMPDIR:-/tmp}/emberlink-dist-check.XXXXXX")
trap 'rm -rf "$work"' EXIT
base_python=$(.venv/bin/python -c 'import sys; print(sys._base_executable)')
"$base_python" -m venv --without-pip "$work/venv"
.venv/bin/python -m pip --python "$work/venv/bin/python" install -q --no-deps --no-index "$wheel"
site=$("$work/venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("platlib"))')

# The C/C++ runtime that every manylinux system provides; anything else must come from the wheel.
runtime='^(linux-vdso\.so\.1|ld-linux-x86-64\.so\.2|libc\.so\.6|libm\.so\.6|libstdc\+\+\.so\.6|libgcc_s\.so\.1|libpthread\.so\.0|libdl\.so\.2|librt\.so\.1|libutil\.so\.1)$'
elf_files=()
while IFS= read -r f; do
  [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ] && elf_files+=("$f")
done < <(find "$site" "$work/venv/bin" -type f)
[ ${#elf_files[@]} -gt 0 ] || fail "the installed wheel holds no ELF file"

grafted=()
for f in "${elf_files[@]}"; do
  while read -r name arrow path _; do
    [ "$arrow" = "=>" ] || continue
    [[ "$name" =~ $runtime ]] && continue
    case "$path" in
      "$work"/*) ;;
      *) fail "$f needs $name from $path, outside the wheel" ;;
    esac
  done < <(ldd "$f")
done
for lib in "$site"/emberlink.libs/*; do
  grafted+=("$(basename "$lib")")
done
[ ${#grafted[@]} -gt 0 ] || fail "no library was bundled into emberlink.libs/"

# The stubs travel in the wheel as the stub-only package that type checkers look for.
[ -f "$site/emberlink-stubs/grbl/__init__.pyi" ] || fail "the wheel carries no emberlink-stubs package"
.venv/bin/python -m mypy --strict --no-error-summary --python-executable "$work/venv/bin/python" \
  --cache-dir "$work/mypy-cache" examples/ || fail "examples/ do not type-check against the installed stubs"

cat > "$work/probe.py" <<'PROBE'
from emberlink import grbl
state = grbl.parser.parse_state("<Idle|MPos:1.000,2.000,3.000|FS:0,0>")
assert state.status is grbl.types.DeviceStatus.IDLE and state.machine_pos == [1.0, 2.0, 3.0], state
assert repr(grbl.parser.error_code_to_device_error("9")).startswith("DeviceError(code=9,")
print("import ok")
PROBE
# The system copies of what was bundled, found by the original sonames the build linked.
hide=()
for lib in "${grafted[@]}"; do
  soname=$(echo "$lib" | sed -E 's/-[0-9a-f]{8}(\.so\.[0-9]+).*/\1/')
  for dir in /lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu /usr/lib /lib /usr/local/lib; do
    [ -e "$dir/$soname" ] && hide+=("$(realpath "$dir/$soname")")
  done
done
# /lib is often a link to /usr/lib: one mount per file.
mapfile -t hide < <(printf '%s\n' "${hide[@]}" | sort -u | sed '/^$/d')
if [ ${#hide[@]} -gt 0 ] && unshare -m true 2>/dev/null; then
  mounts=""
  for h in "${hide[@]}"; do mounts+="mount --bind /dev/null '$h' && "; done
  (cd "$work" && unshare -m sh -c "${mounts} env -u LD_LIBRARY_PATH venv/bin/python probe.py") \
    || fail "the installed module does not import without the system copies of ${grafted[*]}"
  echo "check_dist: $(basename "$wheel") imports with ${hide[*]} hidden; bundled: ${grafted[*]}"
else
  (cd "$work" && env -u LD_LIBRARY_PATH venv/bin/python probe.py) || fail "the installed module does not import"
  echo "check_dist: $(basename "$wheel") imports; bundled: ${grafted[*]} (no mount namespace here to hide the system copies)"
fi
