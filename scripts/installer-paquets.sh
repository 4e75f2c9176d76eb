#!/usr/bin/env bash
# Installs the Debian packages of scripts/paquets-debian.txt that are not installed yet.
# One dpkg-query for the whole list: asked one package at a time, the check alone took seconds on
# every `make run` and `make test`.
set -euo pipefail
liste="$(dirname "$0")/paquets-debian.txt"
voulus=()
while read -r paquet; do
  [ -z "$paquet" ] && continue
  case "$paquet" in \#*) continue ;; esac
  voulus+=("$paquet")
done < "$liste"
[ ${#voulus[@]} -eq 0 ] && exit 0
# A package dpkg has never heard of is only named on standard error: it is missing all the same.
declare -A installes=()
while read -r nom etat; do
  [ "$etat" = "install ok installed" ] && installes["${nom%%:*}"]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${voulus[@]}" 2>/dev/null || true)
manquants=()
for paquet in "${voulus[@]}"; do
  [ -n "${installes[$paquet]:-}" ] || manquants+=("$paquet")
done
[ ${#manquants[@]} -eq 0 ] && exit 0
echo "Installation des paquets manquants : ${manquants[*]}"
sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q "${manquants[@]}"
