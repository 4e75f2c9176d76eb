#!/usr/bin/env bash
# The package check of `make run` and `make test` asks dpkg once for the whole list: whatever dpkg
# answers (a package installed for one architecture or two, removed with its configuration kept,
# half-installed, never heard of), exactly the packages not installed are handed to apt-get, and
# nothing is when all are.
#   installer_paquets_test.sh <scripts/installer-paquets.sh>
set -uo pipefail
script="$1"
dossier="$(mktemp -d)"
trap 'rm -rf "$dossier"' EXIT
mkdir -p "$dossier/scripts" "$dossier/bin"
cp "$script" "$dossier/scripts/installer-paquets.sh"

# dpkg-query as dpkg answers, in the format asked: an entry for each package it knows (one for each
# architecture it is installed for), an error for the others.
cat >"$dossier/bin/dpkg-query" <<'EOF'
#!/usr/bin/env bash
format=
while [ $# -gt 0 ]; do
  case "$1" in
    -W) shift ;;
    -f) format="$2"; shift 2 ;;
    -f=*|--showformat=*) format="${1#*=}"; shift ;;
    *) break ;;
  esac
done
entree() {   # package, status
  local t="${format//\$\{Package\}/$1}"
  t="${t//\$\{Status\}/$2}"
  printf '%b' "$t"
}
code=0
for p in "$@"; do
  case "$p" in
    pose) entree pose "install ok installed" ;;
    double) entree double:amd64 "install ok installed"; entree double:i386 "install ok installed" ;;
    multi) entree multi:amd64 "install ok installed" ;;
    retire) entree retire "deinstall ok config-files" ;;
    moitie) entree moitie "install ok half-configured" ;;
    *) echo "dpkg-query: no packages found matching $p" >&2; code=1 ;;
  esac
done
exit $code
EOF
printf '#!/bin/sh\necho "apt-get $*" >>"%s/appels"\n' "$dossier" >"$dossier/bin/apt-get"
printf '#!/bin/sh\nexec "$@"\n' >"$dossier/bin/sudo"
chmod +x "$dossier/bin/"*

echec=0
cas() {   # list (one package a line), expected apt-get calls
  printf '%s\n' "$1" >"$dossier/scripts/paquets-debian.txt"
  rm -f "$dossier/appels"
  PATH="$dossier/bin:$PATH" "$dossier/scripts/installer-paquets.sh" >/dev/null || { echo "échec pour : $1"; echec=1; }
  local appels; appels="$(cat "$dossier/appels" 2>/dev/null)"
  if [ "$appels" != "$2" ]; then
    printf 'liste :\n%s\nattendu :\n%s\nobtenu :\n%s\n\n' "$1" "$2" "$appels"
    echec=1
  fi
}

cas $'# commentaire\npose\n\ndouble\nmulti' ""
cas $'pose\nretire\ninconnu\nmoitie\nmulti' $'apt-get update -q\napt-get install -y -q retire inconnu moitie'
cas $'inconnu' $'apt-get update -q\napt-get install -y -q inconnu'
cas $'# rien' ""
exit $echec
