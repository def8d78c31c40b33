#!/bin/sh
# The checkout's ./nimbret is a link to the built program, which puts the checkout's
# private environment (.venv/bin) first on PATH when started through a link to the
# build tree's program: the checkout's own, absolute and relative ones, from
# elsewhere, and found on PATH. The program called by its own path (as tests run it)
# and a link to a copy outside the build tree (an installed program) leave PATH as it
# is. A stand-in device tool later on PATH records the PATH it was started with.
set -eu
src=$1 bin=$2
top=$(mktemp -d)
trap 'rm -rf "$top"' EXIT
mkdir -p "$top/tool" "$top/links/deeper" "$top/installed"
printf '#!/bin/sh\nprintf "%%s\\n" "$PATH" >"%s/seen"\nexit 1\n' "$top" >"$top/tool/pymobiledevice3"
chmod +x "$top/tool/pymobiledevice3"
ln -s "$bin/nimbret" "$top/links/abs"
ln -s ../abs "$top/links/deeper/rel"
cp "$bin/nimbret" "$top/installed/nimbret"
ln -s "$top/installed/nimbret" "$top/links/installed"
plain="$top/tool:/usr/bin:/bin"
venv="$src/.venv/bin:$plain"
fail=0
check() {  # name expected-PATH command...
  name=$1 want=$2
  shift 2
  rm -f "$top/seen"
  usage=$(PATH=$plain "$@" 2>&1 | head -n 1) || true
  PATH=$plain "$@" doctor >/dev/null 2>&1 || true
  case $usage in
    *Nimbret*) ;;
    *) echo "FAIL $name: no usage text, got '$usage'"; fail=1 ;;
  esac
  if [ -e "$src/.venv/bin/pymobiledevice3" ]; then
    echo "skipped PATH check for $name: the checkout's .venv has the real tool"
  elif [ "$(cat "$top/seen" 2>/dev/null)" != "$want" ]; then
    echo "FAIL $name: expected PATH '$want', got '$(cat "$top/seen" 2>/dev/null)'"
    fail=1
  fi
}
check "the build tree's program by its own path" "$plain" "$bin/nimbret"
check "absolute link" "$venv" "$top/links/abs"
check "chain of relative links" "$venv" "$top/links/deeper/rel"
check "relative link from elsewhere" "$venv" sh -c "cd '$top/links/deeper' && exec ./rel \"\$@\"" rel
check "a link found on PATH" "$src/.venv/bin:$top/links/deeper:$plain" \
  sh -c 'PATH=$0:$PATH; exec rel "$@"' "$top/links/deeper"
check "a link to a copy outside the build tree" "$plain" "$top/links/installed"
# The checkout's own link names the default build tree's program.
if [ "$src/nimbret" -ef "$bin/nimbret" ]; then
  check "the checkout's ./nimbret" "$venv" sh -c "cd '$src' && exec ./nimbret \"\$@\"" nimbret
fi
exit $fail
