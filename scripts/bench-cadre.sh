#!/usr/bin/env bash
# The window's cost: start-up to the page drawn, and the idle resident memory of the program's own
# process, beside a bare WebKitGTK window showing the same page. Runs under a virtual display and
# a session bus of its own when there is no display, with fresh data folders.
#   scripts/bench-cadre.sh [build folder]   (default: construction/release)
set -euo pipefail
ici="$(cd "$(dirname "$0")" && pwd)"
construction="$(cd "${1:-$ici/../construction/release}" && pwd)"

if [ -z "${QR_BENCH_DANS_SESSION:-}" ]; then
  racine="$(mktemp -d /tmp/quorlin-bench.XXXXXX)"
  trap 'rm -rf "$racine"' EXIT
  mkdir -p "$racine"/{home,donnees,cache,config,execution}
  chmod 700 "$racine"/execution
  export HOME="$racine/home" XDG_DATA_HOME="$racine/donnees" XDG_CACHE_HOME="$racine/cache" \
         XDG_CONFIG_HOME="$racine/config" XDG_RUNTIME_DIR="$racine/execution" QR_BENCH_DANS_SESSION=1
  if [ -z "${DISPLAY:-}" ]; then
    export WEBKIT_DISABLE_DMABUF_RENDERER=1
    xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
      dbus-run-session -- "$0" "$construction"
    exit $?
  fi
  dbus-run-session -- "$0" "$construction"
  exit $?
fi

repos=3   # seconds of rest before the memory is read
tours=3   # runs of each, the median is kept
mesure() {   # title, program...: prints "ms rss enfants" of the median run (by start-up time)
  local titre="$1"; shift
  for _ in $(seq "$tours"); do
    "$construction/bench/mesure-fenetre" "$titre" "$repos" "$@" 2>/dev/null |
      awk '{v[$1]=$2} END {print v["demarrage_ms"], v["rss_ko"], v["rss_enfants_ko"]}'
  done | sort -n | sed -n "$(( (tours + 1) / 2 ))p"
}

read -r p_ms p_rss p_enf < <(mesure "Quorlin Ruziz" "$construction/programmes/quorlin-ruziz") || true
read -r n_ms n_rss n_enf < <(mesure "Fenetre nue" "$construction/bench/fenetre-nue" "$ici/../dist") || true
if [ -z "${p_ms:-}" ] || [ -z "${n_ms:-}" ]; then
  echo "bench-cadre : une fenêtre n'a pas montré sa page" >&2
  exit 1
fi

# Labels padded by hand: printf counts bytes, and they hold accented letters.
printf '                                   %14s %14s %10s\n' "quorlin-ruziz" "fenêtre nue" "écart"
printf "démarrage jusqu'à la page dessinée %11s ms %11s ms %7s ms\n" "$p_ms" "$n_ms" "$((p_ms - n_ms))"
printf 'mémoire résidente au repos         %11s Ko %11s Ko %7s Ko\n' "$p_rss" "$n_rss" "$((p_rss - n_rss))"
printf '  processus de la vue web          %11s Ko %11s Ko %7s Ko\n' "$p_enf" "$n_enf" "$((p_enf - n_enf))"
