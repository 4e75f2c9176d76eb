#!/usr/bin/env bash
# Runs a command inside the environment every test suite shares: a virtual display, one D-Bus
# session, an unlocked gnome-keyring and a stand-in notification service, with home and XDG
# folders made fresh for the run (an old keyring with another password would stay locked, and
# WebKit and the keyring write there).
set -uo pipefail
ici="$(cd "$(dirname "$0")" && pwd)"

if [ "${1:-}" != "--dans-session" ]; then
  racine="$(mktemp -d /tmp/quorlin-test.XXXXXX)"
  trap 'rm -rf "$racine"' EXIT
  mkdir -p "$racine"/{home,donnees,cache,config,execution}
  chmod 700 "$racine"/execution
  export HOME="$racine/home" XDG_DATA_HOME="$racine/donnees" XDG_CACHE_HOME="$racine/cache" \
         XDG_CONFIG_HOME="$racine/config" XDG_RUNTIME_DIR="$racine/execution"
  export WEBKIT_DISABLE_DMABUF_RENDERER=1
  # A locale that writes decimals with a comma, as the desktop's may: what the program reads and
  # writes must not depend on it. Made here, for this run only, when the system lacks it (package
  # locales); the system's own locale folder stays searched after it.
  if ! locale -a 2>/dev/null | grep -qix 'fr_FR\.utf-\?8'; then
    mkdir -p "$racine/locales"
    localedef -c -i fr_FR -f UTF-8 "$racine/locales/fr_FR.UTF-8" 2>/dev/null
    if [ -f "$racine/locales/fr_FR.UTF-8/LC_NUMERIC" ]; then
      export LOCPATH="$racine/locales:/usr/lib/locale"
    else
      echo "environnement-test: la locale fr_FR.UTF-8 n'a pas pu être fabriquée (paquet locales ?)" >&2
    fi
  fi
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
  export LSAN_OPTIONS="suppressions=$ici/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$ici/ubsan.supp"
  xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
    dbus-run-session -- "$ici/environnement-test.sh" --dans-session "$@"
  exit $?
fi
shift

# Inside the session bus: an unlocked keyring serving the Secret Service, then the command.
mot_de_passe="$(head -c 18 /dev/urandom | base64)"
eval "$(printf '%s' "$mot_de_passe" | gnome-keyring-daemon --unlock --components=secrets)" \
  || echo "environnement-test: gnome-keyring-daemon n'a pas démarré" >&2
gdbus wait --session --timeout 5 org.freedesktop.secrets \
  || echo "environnement-test: le Secret Service ne répond pas" >&2
export GNOME_KEYRING_CONTROL

# The desktop's notification service: dbusmock's, which records every notification it is shown.
# A test reads back what its own process sent there (tests/cadre/service_notifications.hpp); one
# service for the session, since a process keeps its first session bus connection for good.
/usr/bin/python3 -m dbusmock --session --template notification_daemon >/dev/null &
notifications=$!
gdbus wait --session --timeout 10 org.freedesktop.Notifications \
  || echo "environnement-test: le service de notifications ne répond pas" >&2

timeout --kill-after=30 55m "$@"
code=$?
[ -n "${GNOME_KEYRING_PID:-}" ] && kill "$GNOME_KEYRING_PID" 2>/dev/null
kill "$notifications" 2>/dev/null
exit $code
