#!/usr/bin/env bash
# Fuzzes the MLS library with libFuzzer for a bounded time; not part of CI.
#   scripts/fuzz-mls.sh [SECONDS per target, default 60] [TARGET, default all]
# Builds each target of mls/fuzz/ with clang (installed when missing) under AddressSanitizer and
# UndefinedBehaviorSanitizer and stops at the first crash or broken rule (its input is left in
# the work folder, construction/fuzz). The targets:
#   decodeurs           every decoder on raw bytes, seeded with the structures of the working
#                       group's messages file; what decodes must encode back to the same bytes.
#   membre_malveillant  commits and Welcomes that a member of the group changes and signs with
#                       its own keys (see the file's head): members must refuse them or agree
#                       on them, and the removed or joining member must not fault.
set -euo pipefail
racine="$(cd "$(dirname "$0")/.." && pwd)"
duree="${1:-60}"
travail="$racine/construction/fuzz"
vecteurs="$racine/tests/vecteurs-mls/messages.json"

manquants=()
command -v clang++ >/dev/null || manquants+=(clang)
command -v python3 >/dev/null || manquants+=(python3)
if [ ${#manquants[@]} -ne 0 ]; then
  sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -q
  "${sudo[@]}" apt-get install -y -q "${manquants[@]}"
fi

mkdir -p "$travail"
for source in "$racine"/mls/fuzz/*.cpp; do
  nom="$(basename "$source" .cpp)"
  [ -n "${2:-}" ] && [ "$2" != "$nom" ] && continue
  echo "== $nom : construction"
  clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$racine/mls/include" -I"$racine/src" "$source" "$racine"/mls/src/*.cpp \
    -lcrypto -lfmt -o "$travail/$nom"

  # Seeds: every structure of the messages file, behind the byte that selects its decoder
  # (decoders are numbered in the byte order of their names).
  corpus="$travail/corpus-$nom"
  mkdir -p "$corpus"
  if [ "$nom" = decodeurs ] && [ -f "$vecteurs" ]; then
    python3 - "$vecteurs" "$corpus" <<'PY'
import json, sys, os
cas = json.load(open(sys.argv[1]))
noms = sorted(cas[0].keys(), key=lambda n: n.encode())
for i, c in enumerate(cas):
    for n, valeur in c.items():
        with open(os.path.join(sys.argv[2], f"{i}-{n}"), "wb") as f:
            f.write(bytes([noms.index(n)]) + bytes.fromhex(valeur))
PY
  fi

  echo "== $nom : $duree s"
  (cd "$travail" && "./$nom" -max_total_time="$duree" -timeout=10 -rss_limit_mb=2048 \
     -print_final_stats=1 "$corpus")
done
