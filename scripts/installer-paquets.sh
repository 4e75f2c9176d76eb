#!/usr/bin/env bash
# Installs the Debian packages of scripts/paquets-debian.txt that are not installed yet.
set -euo pipefail
liste="$(dirname "$0")/paquets-debian.txt"
manquants=()
while read -r paquet; do
  [ -z "$paquet" ] && continue
  case "$paquet" in \#*) continue ;; esac
  if [ "$(dpkg-query -W -f='${Status}' "$paquet" 2>/dev/null)" != "install ok installed" ]; then
    manquants+=("$paquet")
  fi
done < "$liste"
[ ${#manquants[@]} -eq 0 ] && exit 0
echo "Installation des paquets manquants : ${manquants[*]}"
sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q "${manquants[@]}"
