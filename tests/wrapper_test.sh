#!/bin/sh
# The checkout's ./nimbret wrapper, run from a copy in a scratch checkout whose
# "built program" prints the first PATH entry and its arguments: called directly,
# from elsewhere, through absolute and relative symbolic links, and before a build.
set -eu
wrapper=$1
top=$(mktemp -d)
trap 'rm -rf "$top"' EXIT
co=$top/checkout
mkdir -p "$co/build/bin" "$top/links/deeper" "$top/elsewhere"
cp "$wrapper" "$co/nimbret"
fail=0
check() {  # name expected command...
  name=$1 expected=$2
  shift 2
  got=$("$@" 2>&1) || true
  if [ "$got" != "$expected" ]; then
    echo "FAIL $name: expected '$expected', got '$got'"
    fail=1
  fi
}
check "not built" "nimbret: not built yet; run 'make' first" "$co/nimbret" status
printf '#!/bin/sh\necho "${PATH%%%%:*}" "$@"\n' >"$co/build/bin/nimbret"
chmod +x "$co/build/bin/nimbret"
ln -s "$co/nimbret" "$top/links/abs"
ln -s ../abs "$top/links/deeper/rel"
want="$co/.venv/bin a b"
check "direct" "$want" "$co/nimbret" a b
check "relative from the checkout" "$want" sh -c "cd '$co' && ./nimbret a b"
check "absolute link" "$want" "$top/links/abs" a b
check "chain of relative links" "$want" "$top/links/deeper/rel" a b
check "relative link from elsewhere" "$want" sh -c "cd '$top/links/deeper' && ./rel a b"
exit $fail
