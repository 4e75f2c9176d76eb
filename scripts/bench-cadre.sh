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
# Start-up runs: the program and the bare window one after the other, so that both see the
# machine's load of the moment; the ratio is the median of the runs' own ratios. One start on a
# busy machine varies by half its time: a handful of runs says little.
tours_demarrage="${QR_BENCH_TOURS_DEMARRAGE:-15}"
ecart_pss_max=10240   # Ko: what the program's tree may cost above the bare window's

# awk's median of t[1..k], for the table (the bound is judged by juger-borne).
mediane_awk='function mediane(t, k,   i, j, x) {
  for (i = 2; i <= k; i++) { x = t[i]; for (j = i - 1; j >= 1 && t[j] > x; j--) t[j + 1] = t[j]; t[j + 1] = x }
  return k % 2 ? t[(k + 1) / 2] : (t[k / 2] + t[k / 2 + 1]) / 2
}
'
demarrage() {   # title, program...: the start-up time in ms, or nothing when no page showed
  "$construction/bench/mesure-fenetre" "$@" 2>/dev/null | awk '$1 == "demarrage_ms" {print $2}'
}
# Prints "ratio p_ms n_ms": the median ratio, and the median times of each.
demarrages() {
  local p n
  for _ in $(seq "$tours_demarrage"); do
    p="$(demarrage "Quorlin Ruziz" 0 "$construction/programmes/quorlin-ruziz")"
    n="$(demarrage "Fenetre nue" 0 "$construction/bench/fenetre-nue" "$ici/../dist")"
    [ -n "$p" ] && [ -n "$n" ] && echo "$p $n"
  done | awk "$mediane_awk"'{r[NR] = $1 / $2; p[NR] = $1; n[NR] = $2}
    END {if (NR > 0) printf "%.2f %d %d %d\n", mediane(r, NR), mediane(p, NR), mediane(n, NR), NR}'
}

read -r ratio_ms p_ms n_ms n_tours < <(demarrages) || true
if [ -z "${p_ms:-}" ]; then
  echo "bench-cadre : une fenêtre n'a pas montré sa page" >&2
  exit 1
fi
# The memory: the program's tree and the bare window's read in turn, each alone and after its own
# page is drawn and a rest, the order swapped at every pair (p n, n p, p n...) so that neither is
# always read first. A library page's PSS is split among every process on the machine that maps
# it, other programs' web views included: the two readings of a pair, seconds apart, see the same
# neighbours. The gap's bound is judged as every benchmark's bound is (juger-borne): on the median
# of the pairs' gaps, so that one short reading of either tree moves one pair and never the
# verdict; a pair missing a reading fails it. Prints a line per pair, "rss_p pss_p processus_p
# rss_n pss_n processus_n", or "-" when a window showed no page.
tours_memoire="${QR_BENCH_TOURS_MEMOIRE:-5}"
memoire() {   # title, program...: "rss_ko pss_ko processus", or nothing when no page showed
  "$construction/bench/mesure-fenetre" "$1" "$repos" "${@:2}" 2>/dev/null |
    awk '$1 == "rss_ko" {r = $2} $1 == "pss_ko" {s = $2} $1 == "processus" {q = $2} END {if (s > 0) print r, s, q}'
}
lectures_alternees() {
  local p n
  for i in $(seq "$tours_memoire"); do
    if [ $((i % 2)) -eq 1 ]; then
      p="$(memoire "Quorlin Ruziz" "$construction/programmes/quorlin-ruziz")"
      n="$(memoire "Fenetre nue" "$construction/bench/fenetre-nue" "$ici/../dist")"
    else
      n="$(memoire "Fenetre nue" "$construction/bench/fenetre-nue" "$ici/../dist")"
      p="$(memoire "Quorlin Ruziz" "$construction/programmes/quorlin-ruziz")"
    fi
    if [ -n "$p" ] && [ -n "$n" ]; then echo "$p $n"; else echo "-"; fi
  done
}
paires="$(lectures_alternees)"
# The medians of the complete pairs, for the table: "rss_p pss_p rss_n pss_n processus_p
# processus_n paires".
read -r p_rss p_pss n_rss n_pss p_nb n_nb n_paires < <(echo "$paires" | awk "$mediane_awk"'NF == 6 {
      rp[++k] = $1; sp[k] = $2; qp[k] = $3; rn[k] = $4; sn[k] = $5; qn[k] = $6}
    END {if (k > 0) printf "%d %d %d %d %d %d %d\n", mediane(rp, k), mediane(sp, k), mediane(rn, k), mediane(sn, k), mediane(qp, k), mediane(qn, k), k}') || true
if [ -z "${p_pss:-}" ]; then
  echo "bench-cadre : une fenêtre n'a pas montré sa page" >&2
  exit 1
fi

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}'; }
# Labels padded by hand: printf counts bytes, and they hold accented letters.
printf '                                     %14s %14s %10s %7s\n' "quorlin-ruziz" "fenêtre nue" "écart" "ratio"
printf "démarrage jusqu'à la page dessinée   %11s ms %11s ms %7s ms %6s×  (médianes de %s départs alternés)\n" \
  "$p_ms" "$n_ms" "$((p_ms - n_ms))" "$ratio_ms" "$n_tours"
printf 'arbre de processus au repos, RSS     %11s Ko %11s Ko %7s Ko %6s×\n' \
  "$p_rss" "$n_rss" "$((p_rss - n_rss))" "$(ratio "$p_rss" "$n_rss")"
printf 'arbre de processus au repos, PSS     %11s Ko %11s Ko %7s Ko %6s×  (médianes de %s paires alternées)\n' \
  "$p_pss" "$n_pss" "$((p_pss - n_pss))" "$(ratio "$p_pss" "$n_pss")" "$n_paires"
printf 'processus dans l’arbre               %14s %14s\n' "$p_nb" "$n_nb"
echo "$paires" | awk '{print NF == 6 ? $2 - $5 : "-"}' |
  "$construction/bench/juger-borne" "écart PSS en Ko des paires" "$ecart_pss_max" "$tours_memoire"
