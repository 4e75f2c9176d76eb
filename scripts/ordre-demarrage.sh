#!/usr/bin/env bash
# Lists the functions the program runs from its start until its page is drawn and idle, in the
# order of their first call, into programmes/ordre-demarrage.txt: the release build packs them
# together at the head of its code, so that starting faults in a few hundred kilobytes of it
# instead of most of it. Run it again when the start-up path has changed much; a stale list only
# costs memory.
# Builds the program with every function recording its first call (construction/ordre), then
# starts it twice in the test environment: with fresh data folders, then with the data the first
# start left, which is how a user's program mostly starts.
#   scripts/ordre-demarrage.sh
set -euo pipefail
ici="$(cd "$(dirname "$0")" && pwd)"
racine="$(cd "$ici/.." && pwd)"
construction="$racine/construction/ordre"
programme="$construction/programmes/quorlin-ruziz"

if [ -n "${QR_ORDRE_DANS_SESSION:-}" ]; then
  for depart in premier second; do
    mkdir "$QR_RELEVE_DEMARRAGE/$depart"
    if ! QR_RELEVE_DEMARRAGE="$QR_RELEVE_DEMARRAGE/$depart" "$construction/bench/mesure-fenetre" "Quorlin Ruziz" 3 "$programme" >/dev/null 2>&1; then
      echo "ordre-demarrage : la fenêtre n'a pas montré sa page ($depart départ)" >&2
      exit 1
    fi
  done
  exit 0
fi

cmake -S "$racine" -B "$construction" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQR_TESTS=OFF \
  -DQR_RELEVE_DEMARRAGE=ON
cmake --build "$construction" -j "${JOBS:-$(nproc)}" \
  --target quorlin-ruziz baresip-quorlin mesure-fenetre

releves="$(mktemp -d)"
trap 'rm -rf "$releves"' EXIT
QR_ORDRE_DANS_SESSION=1 QR_RELEVE_DEMARRAGE="$releves" "$ici/environnement-test.sh" "$0"

# The records hold offsets from the start of the executable, the addresses nm reads in it. Every
# name of an address is kept (a constructor's two names share one body): the one its section is
# named after is among them.
liste="$racine/programmes/ordre-demarrage.txt"
{
  echo "# Functions run from the start until the page is drawn and idle, by first call."
  echo "# Made by scripts/ordre-demarrage.sh; read by programmes/CMakeLists.txt."
  nm --defined-only "$programme" |
    awk 'NR == FNR { if ($2 ~ /^[tTwW]$/) { a = $1; sub(/^0+/, "", a); noms[a] = noms[a] " " $3 }
                     next }
         { a = $1; sub(/^0+/, "", a)
           if (a in noms && !(a in vus)) { vus[a] = 1; n = split(noms[a], l, " ")
             for (i = 1; i <= n; i++) print l[i] } }' \
      - "$releves"/premier/quorlin-ruziz.* "$releves"/second/quorlin-ruziz.*
} >"$liste.nouveau"
mv "$liste.nouveau" "$liste"
echo "ordre-demarrage : $(grep -vc '^#' "$liste") noms dans $liste"
