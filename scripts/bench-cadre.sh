#!/usr/bin/env bash
# The window's cost: start-up to the page drawn, and the idle memory of the program's whole
# process tree (the web view's processes included), beside a bare WebKitGTK window showing the
# same page. Runs inside the test environment (virtual display, session bus, unlocked keyring,
# fresh data folders): the program needs its keyring to start.
#   scripts/bench-cadre.sh [build folder]   (default: construction/release)
set -euo pipefail
ici="$(cd "$(dirname "$0")" && pwd)"
construction="$(cd "${1:-$ici/../construction/release}" && pwd)"

if [ -z "${QR_BENCH_DANS_SESSION:-}" ]; then
  QR_BENCH_DANS_SESSION=1 exec "$ici/environnement-test.sh" "$0" "$construction"
fi

repos=3   # seconds of rest before the memory is read
tours=3   # runs of each, the median is kept
ecart_pss_max=10240   # Ko: what the program's tree may cost above the bare window's
mesure() {   # title, program...: prints "ms rss pss processus" of the median run (by start-up time)
  local titre="$1"; shift
  for _ in $(seq "$tours"); do
    "$construction/bench/mesure-fenetre" "$titre" "$repos" "$@" 2>/dev/null |
      awk '{v[$1]=$2} END {print v["demarrage_ms"], v["rss_ko"], v["pss_ko"], v["processus"]}'
  done | sort -n | sed -n "$(( (tours + 1) / 2 ))p"
}

read -r p_ms p_rss p_pss p_nb < <(mesure "Quorlin Ruziz" "$construction/programmes/quorlin-ruziz") || true
read -r n_ms n_rss n_pss n_nb < <(mesure "Fenetre nue" "$construction/bench/fenetre-nue" "$ici/../dist") || true
if [ -z "${p_ms:-}" ] || [ -z "${n_ms:-}" ]; then
  echo "bench-cadre : une fenêtre n'a pas montré sa page" >&2
  exit 1
fi

# The memory is read from the two trees running side by side. A library page's PSS is split
# among every process on the machine that maps it, other programs' web views included: two
# trees read minutes apart see different neighbours, and their gap swings by tens of megabytes.
# Read at the same moment, both see the same ones. Prints "rss_p pss_p rss_n pss_n" of the median
# run by PSS gap.
cote_a_cote() {
  local dossier; dossier="$(mktemp -d)"
  for _ in $(seq "$tours"); do
    QR_MESURE_GARDE=$((repos + 3)) "$construction/bench/mesure-fenetre" "Quorlin Ruziz" "$repos" \
      "$construction/programmes/quorlin-ruziz" >"$dossier/p" 2>/dev/null &
    QR_MESURE_GARDE=$((repos + 3)) "$construction/bench/mesure-fenetre" "Fenetre nue" "$repos" \
      "$construction/bench/fenetre-nue" "$ici/../dist" >"$dossier/n" 2>/dev/null &
    wait
    cat "$dossier/p" "$dossier/n" | awk '$1 == "rss_ko" || $1 == "pss_ko" {v[++i] = $2}
      END {if (i == 4) print v[2] - v[4], v[1], v[2], v[3], v[4]}'
  done | sort -n | sed -n "$(( (tours + 1) / 2 ))p" | cut -d' ' -f2-
  rm -rf "$dossier"
}
read -r p_rss p_pss n_rss n_pss < <(cote_a_cote) || true
if [ -z "${n_pss:-}" ]; then
  echo "bench-cadre : une fenêtre n'a pas montré sa page" >&2
  exit 1
fi

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}'; }
# Labels padded by hand: printf counts bytes, and they hold accented letters.
printf '                                     %14s %14s %10s %7s\n' "quorlin-ruziz" "fenêtre nue" "écart" "ratio"
printf "démarrage jusqu'à la page dessinée   %11s ms %11s ms %7s ms %6s×\n" \
  "$p_ms" "$n_ms" "$((p_ms - n_ms))" "$(ratio "$p_ms" "$n_ms")"
printf 'arbre de processus au repos, RSS     %11s Ko %11s Ko %7s Ko %6s×\n' \
  "$p_rss" "$n_rss" "$((p_rss - n_rss))" "$(ratio "$p_rss" "$n_rss")"
printf 'arbre de processus au repos, PSS     %11s Ko %11s Ko %7s Ko %6s×\n' \
  "$p_pss" "$n_pss" "$((p_pss - n_pss))" "$(ratio "$p_pss" "$n_pss")"
printf 'processus dans l’arbre               %14s %14s\n' "$p_nb" "$n_nb"
if [ "$((p_pss - n_pss))" -le "$ecart_pss_max" ]; then
  echo "écart PSS dans la borne de $ecart_pss_max Ko"
else
  echo "écart PSS au-delà de la borne de $ecart_pss_max Ko"
  exit 1
fi
