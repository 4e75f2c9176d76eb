#!/usr/bin/env bash
# Starts the program on this display against the repository's fake services: the fake switchboard
# (pairing, relay, directory, presence, messages) and the fake office service (Cabinet view), with
# a little office data in them, so that the office views can be seen without real services. The
# station is already paired and the office's API key already kept.
#
# Nothing of the user's is touched: the program runs with a home, XDG folders, a session bus and
# a keyring made for this run and removed after it, and it trusts the fakes' certificates for this
# run only (they are handed to this build of the program, never installed). Its first start
# therefore also writes its desktop entries (link handler, launch at log-on) into those throwaway
# folders only.
#
#   scripts/essayer-sur-faux.sh [build folder]   (default: construction/sur-faux, Release)
# The first run builds the program, its engine stand-in and the two fakes there, which takes as long
# as the first `make run`. The program runs until it is quit from its tray menu ("Quitter") or the
# script is interrupted.
#
# The personal space (account service and end-to-end relay) is not served: the program reaches
# both at the pairing service's address, which is the fake switchboard's here.
set -euo pipefail
ici="$(cd "$(dirname "$0")" && pwd)"
racine_depot="$(cd "$ici/.." && pwd)"

if [ -z "${QR_SUR_FAUX_DANS_SESSION:-}" ]; then
  if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    echo "essayer-sur-faux : il faut une session graphique (ni DISPLAY ni WAYLAND_DISPLAY)" >&2
    exit 1
  fi
  construction="$(mkdir -p "${1:-$racine_depot/construction/sur-faux}" && cd "${1:-$racine_depot/construction/sur-faux}" && pwd)"
  "$ici/installer-paquets.sh"
  # The fakes are built with the test suites' programs.
  if ! grep -qs '^QR_TESTS:BOOL=ON$' "$construction/CMakeCache.txt"; then
    cmake -S "$racine_depot" -B "$construction" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQR_TESTS=ON
  fi
  cmake --build "$construction" -j "${JOBS:-$(nproc)}" \
    --target quorlin-ruziz-sur-faux baresip-quorlin standard-faux velmorand-faux

  essai="$(mktemp -d /tmp/quorlin-sur-faux.XXXXXX)"
  trap 'rm -rf "$essai"' EXIT
  mkdir -p "$essai"/{home,donnees,cache,config,execution}
  chmod 700 "$essai"/execution
  # A runtime folder of its own keeps this program apart from a Quorlin Ruziz the user runs (its
  # single-instance lock is there); a Wayland compositor is then named by its socket's full path.
  if [ -n "${WAYLAND_DISPLAY:-}" ] && [ "${WAYLAND_DISPLAY#/}" = "$WAYLAND_DISPLAY" ] && [ -n "${XDG_RUNTIME_DIR:-}" ]; then
    export WAYLAND_DISPLAY="$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY"
  fi
  export HOME="$essai/home" XDG_DATA_HOME="$essai/donnees" XDG_CACHE_HOME="$essai/cache" \
         XDG_CONFIG_HOME="$essai/config" XDG_RUNTIME_DIR="$essai/execution"
  export QR_SUR_FAUX_DANS_SESSION="$essai" QR_SUR_FAUX_CONSTRUCTION="$construction"
  # Not exec: the trap removes the throwaway folders once the session has ended.
  dbus-run-session -- "$0"
  exit $?
fi

essai="$QR_SUR_FAUX_DANS_SESSION"
construction="$QR_SUR_FAUX_CONSTRUCTION"

# An unlocked keyring of this session's own serves the program's vault.
mot_de_passe="$(head -c 18 /dev/urandom | base64)"
eval "$(printf '%s' "$mot_de_passe" | gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL
gdbus wait --session --timeout 5 org.freedesktop.secrets

# Each fake reads its commands on its standard input, one JSON line each, and answers each with
# one line; its first line gives its port and the certificate it made. It ends when its input
# closes, that is when this script ends.
declare -A entree=() sortie=()
demarrer_faux() {   # name, program
  mkfifo "$essai/$1.commandes"
  "$2" <"$essai/$1.commandes" >"$essai/$1.sortie" 2>"$essai/$1.erreurs" &
  exec {fd}>"$essai/$1.commandes"
  entree[$1]=$fd
  sortie[$1]="$essai/$1.sortie"
  for _ in $(seq 100); do
    [ -s "${sortie[$1]}" ] && return 0
    sleep 0.1
  done
  echo "essayer-sur-faux : $1 ne démarre pas : $(cat "$essai/$1.erreurs")" >&2
  exit 1
}
premiere_ligne() { head -n 1 "${sortie[$1]}"; }
port() { premiere_ligne "$1" | sed -n 's/.*"port": *\([0-9]*\).*/\1/p'; }
certificat() { premiere_ligne "$1" | sed -n 's/.*"ac": *"\([^"]*\)".*/\1/p'; }
commander() {   # name, JSON line: sent, and its answer waited for
  local avant; avant="$(wc -l <"${sortie[$1]}")"
  printf '%s\n' "$2" >&"${entree[$1]}"
  for _ in $(seq 100); do
    [ "$(wc -l <"${sortie[$1]}")" -gt "$avant" ] && return 0
    sleep 0.05
  done
  echo "essayer-sur-faux : $1 ne répond pas à $2" >&2
  exit 1
}

demarrer_faux standard "$construction/tests/standard-faux"
demarrer_faux cabinet "$construction/tests/velmorand-faux"
origine_standard="https://127.0.0.1:$(port standard)"
origine_cabinet="https://127.0.0.1:$(port cabinet)"
cat "$(certificat standard)" "$(certificat cabinet)" >"$essai/ac.pem"

# The office the switchboard plays: the station's account, its directory, the presence of its
# members and stations, and two messages.
commander standard '{"commande":"compte","utilisateur":"p-201","motDePasse":"essai-201","lignes":[{"etablissement":"e-1","agence":"Saint-Denis","active":true},{"etablissement":"e-2","agence":"Le Port","active":false}]}'
commander standard '{"commande":"donnee","nom":"annuaire","valeur":{"version":"v1","cabinets":[{"cabinet":"Cabinet Hoarau","organisation":"org-1","postes":[{"nom":"Accueil","cible":"201"},{"nom":"Box 2","cible":"202"},{"nom":"Secrétariat","cible":"203"}]}]}}'
commander standard '{"commande":"donnee","nom":"etag_annuaire","valeur":"\"v1\""}'
commander standard '{"commande":"donnee","nom":"presence","valeur":{"moi":{"id":"201","libelle":"Accueil","etat":"disponible"},"postes":[{"id":"201","libelle":"Accueil","etat":"disponible"},{"id":"202","libelle":"Box 2","etat":"en_appel","libelleEtat":"En ligne","occupant":{"id":"m-2","nom":"Marc"}},{"id":"203","libelle":"Secrétariat","etat":"absent","libelleEtat":"Absent"}],"libelles":{"disponible":"Disponible"},"membres":[{"id":"m-1","libelle":"Inès","libelleEtat":"Disponible"},{"id":"m-2","libelle":"Marc","libelleEtat":"En soin","note":"Retour 15 h"}],"statuts":[{"code":"disponible","libelle":"Disponible"},{"code":"reunion","libelle":"En réunion"}],"places":[{"etablissement":"e-1","place":4,"libelle":"Place 4","appelant":"0262 11 22 33"}]}}'
commander standard '{"commande":"donnee","nom":"messages","valeur":{"":[{"id":"m-a","fil":"f-1","auteur":{"type":"poste","id":"p-9","libelle":"Ana"},"texte":"Rappelez Mme Hoarau","lu":false,"envoyeLe":"2026-12-14T08:00:00Z","curseur":"a1","peut":{"modifier":false,"supprimer":false,"repondre":true},"action":{"type":"rappel"}},{"id":"m-b","fil":"f-1","auteur":{"type":"poste","id":"p-9","libelle":"Ana"},"texte":"Appel manqué","lu":false,"envoyeLe":"2026-12-14T08:05:00Z","curseur":"a2","peut":{"modifier":false,"supprimer":false,"repondre":true},"appel":{"ref":"r-1","titre":"Mme Hoarau","sms":{"disponible":true}}}]}}'

# The office service: its API key, a caller it identifies, a client search, its members.
cle_cabinet="vk_essai_$(head -c 6 /dev/urandom | od -An -tx1 | tr -d ' \n')"
commander cabinet "{\"commande\":\"cle_api\",\"cle\":\"$cle_cabinet\"}"
commander cabinet '{"commande":"identification","numero":"+262692123456","corps":{"trouve":true,"client":{"prenom":"Léa","nom":"Payet","agence":"Nord"}}}'
commander cabinet '{"commande":"api","chemin":"/recherche","corps":[{"nomComplet":"Léa Payet","numero":"06 92 12 34 56","agence":"Nord"}]}'
commander cabinet '{"commande":"api","chemin":"/membres","corps":{"conseillers":[{"nomComplet":"Jean Hoarau","poste":"203"}],"agences":[{"libelle":"Agence Sud","numero":"0262 11 22 33"}]}}'

# The settings the Cabinet view would keep: the office service's address and the country prefix.
mkdir -p "$XDG_DATA_HOME/re.quorlin.ruziz"
printf '{"adresseIdentification":"%s","indicatif":"+262"}\n' "$origine_cabinet" \
  >"$XDG_DATA_HOME/re.quorlin.ruziz/reglages.json"

echo "Standard factice : $origine_standard ; service du cabinet factice : $origine_cabinet"
echo "Quorlin Ruziz démarre ; « Quitter » dans son menu de la zone de notification le ferme."
QUORLIN_BARESIP="$construction/programmes/baresip-quorlin" \
QR_SUR_FAUX_APPAIRAGE="$origine_standard/postes/appairage" \
QR_SUR_FAUX_AC="$essai/ac.pem" \
QR_SUR_FAUX_POSTE="127.0.0.1:5060 p-201 essai-201" \
QR_SUR_FAUX_CLE_CABINET="$cle_cabinet" \
  "$construction/tests/quorlin-ruziz-sur-faux" || code=$?
[ -n "${GNOME_KEYRING_PID:-}" ] && kill "$GNOME_KEYRING_PID" 2>/dev/null
exit "${code:-0}"
