/*
 * Writes a kamailio configuration from the test's users, runs kamailio on a loopback port and asks
 * it questions through hand-written OPTIONS requests. The constructor joins the pieces: the
 * configuration text goes to a file, a free port is picked, the process is started, and OPTIONS is
 * repeated until some status comes back. Later the same probe, sent for one user, tells whether
 * that user is registered. Only the port and the child process change from one start attempt to
 * the next.
 */
#include "faux/registraire.hpp"

#include "faux/attente.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace quorlin::faux {

namespace {

using namespace std::chrono_literals;

// Users and passwords are filled into a hash table at start; REGISTER must authenticate with the
// plain password of the From user. Calls to a registered user are forwarded to it.
std::string configuration(const std::map<std::string, std::string>& utilisateurs,
                          const std::optional<RefusReinvite>& refus) {
    // SIPPORT is a name that kamailio replaces with the value passed by -A on its command line, so
    // this text does not depend on the port and the file is written once for all start attempts.
    std::string texte = R"cfg(#!KAMAILIO
debug=1
log_stderror=yes
children=1
tcp_children=1
auto_aliases=no
listen=udp:127.0.0.1:SIPPORT
listen=tcp:127.0.0.1:SIPPORT
mpath="/usr/lib/x86_64-linux-gnu/kamailio/modules/"
loadmodule "sl.so"
loadmodule "tm.so"
loadmodule "pv.so"
loadmodule "textops.so"
loadmodule "usrloc.so"
loadmodule "registrar.so"
loadmodule "htable.so"
loadmodule "auth.so"
loadmodule "rr.so"
loadmodule "siputils.so"
modparam("htable", "htable", "utilisateurs=>size=4;")
modparam("htable", "htable", "rangs=>size=4;")
modparam("htable", "htable", "vus=>size=6;")
event_route[htable:mod-init] {
)cfg";
    // For alice with secret-alice this adds `$sht(utilisateurs=>alice) = "secret-alice";`. Both
    // strings are pasted as they are, so they must not hold a quote or anything else that
    // kamailio's syntax would read.
    for (const auto& [nom, mot_de_passe] : utilisateurs)
        texte += "    $sht(utilisateurs=>" + nom + ") = \"" + mot_de_passe + "\";\n";
    texte += "}\nrequest_route {\n";
    // Only requests inside a dialog (with a To tag) are counted. `rangs` holds the last rank given
    // per Call-ID, `vus` the rank given to each Call-ID and CSeq. With rank 2 wanted, the first
    // re-INVITE gets 1 and is relayed, the next gets 2 and is stopped.
    if (refus) {
        // A retransmission (same CSeq) keeps the rank of its first copy.
        texte += R"cfg(    if (has_totag()) {
        if (is_method("INVITE")) {
            if ($sht(vus=>$ci::$cs) == $null) {
                $var(n) = $sht(rangs=>$ci);
                if ($var(n) == $null) $var(n) = 0;
                $var(n) = $var(n) + 1;
                $sht(rangs=>$ci) = $var(n);
                $sht(vus=>$ci::$cs) = $var(n);
            }
            if ($sht(vus=>$ci::$cs) == )cfg" + std::to_string(refus->rang) + ") {\n";
        // Both branches end in exit, so the chosen INVITE never reaches the relaying below. With
        // the default refusal the line reads `sl_send_reply("488", "Not Acceptable Here");`.
        texte += refus->code == 0 ? "                exit;\n"
                                  : "                sl_send_reply(\"" + std::to_string(refus->code) + "\", \"" +
                                        refus->raison + "\");\n                exit;\n";
        texte += R"cfg(            }
        }
        if (loose_route()) {
            t_relay();
            exit;
        }
        sl_send_reply("404", "Not here");
        exit;
    }
)cfg";
    }
    texte += R"cfg(
    # To the registrar itself: readiness. To a user: whether a contact of it is registered.
    if (is_method("OPTIONS")) {
        if ($rU == $null || registered("location")) sl_send_reply("200", "OK");
        else sl_send_reply("404", "Not registered");
        exit;
    }
    if (is_method("REGISTER")) {
        if (!pv_auth_check("$fd", "$sht(utilisateurs=>$fU)", "0", "1")) {
            auth_challenge("$fd", "0");
            exit;
        }
        if (!save("location")) sl_reply_error();
        exit;
    }
    # Calls between registered users: forwarded to the registered contact; in-dialog requests
    # go straight between the user agents unless re-INVITEs are to be refused (record-route).
    # Subscriptions are still refused.
    if (is_method("INVITE|CANCEL|ACK") && lookup("location")) {
)cfg";
    // Without record-route the re-INVITEs would go straight between the user agents, and the
    // counting block above would never see them.
    if (refus) texte += "        if (is_method(\"INVITE\")) record_route();\n";
    texte += R"cfg(        t_relay();
        exit;
    }
    sl_send_reply("404", "Not here");
}
)cfg";
    return texte;
}

// A port free for both UDP and TCP a moment ago.
std::uint16_t port_libre() {
    // The TCP bind asks for port 0, getsockname writes the number obtained back into the same
    // address, and the UDP bind then asks for that very number. It may be in use on the UDP side,
    // hence the further tries.
    for (int essai = 0; essai < 20; ++essai) {
        const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
        const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in adresse{};
        adresse.sin_family = AF_INET;
        adresse.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t taille = sizeof adresse;
        bool libre = ::bind(tcp, reinterpret_cast<sockaddr*>(&adresse), sizeof adresse) == 0 &&
                     ::getsockname(tcp, reinterpret_cast<sockaddr*>(&adresse), &taille) == 0 &&
                     ::bind(udp, reinterpret_cast<sockaddr*>(&adresse), sizeof adresse) == 0;
        ::close(tcp);
        ::close(udp);
        if (libre) return ntohs(adresse.sin_port);
    }
    throw std::runtime_error("aucun port libre");
}

// The status code of the answer to an OPTIONS over TCP for `utilisateur` (the registrar itself
// when empty); 0 without an answer within `delai`.
int options(std::uint16_t port, const std::string& utilisateur, std::chrono::milliseconds delai) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in adresse{};
    adresse.sin_family = AF_INET;
    adresse.sin_port = htons(port);
    adresse.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int code = 0;
    // While kamailio is still starting the connection is refused and the code stays 0, which
    // callers read as no answer yet.
    if (::connect(s, reinterpret_cast<sockaddr*>(&adresse), sizeof adresse) == 0) {
        const std::string hote = "127.0.0.1:" + std::to_string(port);
        const std::string cible = (utilisateur.empty() ? "" : utilisateur + "@") + hote;
        const std::string requete = "OPTIONS sip:" + cible + ";transport=tcp SIP/2.0\r\n"
                                    "Via: SIP/2.0/TCP 127.0.0.1:9;branch=z9hG4bK-pret\r\n"
                                    "From: <sip:essai@127.0.0.1>;tag=1\r\n"
                                    "To: <sip:" + cible + ">\r\n"
                                    "Call-ID: pret\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\n"
                                    "Content-Length: 0\r\n\r\n";
        if (::send(s, requete.data(), requete.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(requete.size())) {
            pollfd attente{s, POLLIN, 0};
            // One byte more than the 11 read: the zero left at the end stops atoi after the three
            // status digits.
            char tampon[12] = {};
            // "SIP/2.0 200"
            if (::poll(&attente, 1, static_cast<int>(delai.count())) == 1 && ::recv(s, tampon, 11, MSG_WAITALL) == 11 &&
                std::string_view(tampon, 8) == "SIP/2.0 ")
                code = std::atoi(tampon + 8);
        }
    }
    ::close(s);
    return code;
}

}  // namespace

bool Registraire::disponible() { return ::access(EXECUTABLE, X_OK) == 0; }

Registraire::Registraire(const std::map<std::string, std::string>& utilisateurs,
                         const std::optional<RefusReinvite>& refus) {
    const auto fichier = dossier_ / "kamailio.cfg";
    std::ofstream(fichier) << configuration(utilisateurs, refus);
    std::filesystem::create_directories(dossier_ / "run");
    // A port taken by someone else between the look and kamailio's bind ends kamailio: try another.
    for (int essai = 0; essai < 3; ++essai) {
        // A new port for each attempt, since port_libre has already let go of the one it returns.
        port_ = port_libre();
        // -DD keeps the main process in the foreground, so the child followed here is kamailio
        // itself; -E logs to stderr, -Y names the runtime directory, and -m and -M bound shared
        // and private memory in megabytes.
        auto enfant = plateforme::processus::lancer(
            EXECUTABLE, {"-DD", "-E", "-Y", (dossier_ / "run").string(), "-f", fichier.string(), "-A",
                         "SIPPORT=" + std::to_string(port_), "-m", "32", "-M", "8"});
        if (!enfant) throw std::runtime_error("kamailio : " + enfant.erreur());
        processus_ = std::move(enfant).valeur();
        bool pret = false;
        (void)essais::attendre_que([&] {
            // A kamailio that has already ended will not answer: the wait stops at once with
            // `pret` still false, and the next attempt begins without using up the whole delay.
            if (processus_.etat() != plateforme::processus::Enfant::Etat::EnCours) return true;
            // Any status at all proves that kamailio is reading requests, so it need not be 200.
            pret = options(port_, "", 2s) != 0;
            return pret;
        }, essais::ATTENTE_MAX, 50ms);
        if (pret) return;
        processus_ = plateforme::processus::Enfant{};
    }
    throw std::runtime_error("kamailio ne répond pas");
}

// Goes by the OPTIONS route of the configuration: 200 when a contact is stored, 404 when none is.
// Silence is thrown rather than returned as false, so a dead registrar is not taken for an
// unregistered user.
bool Registraire::inscrit(const std::string& utilisateur) const {
    const int code = options(port_, utilisateur, essais::ATTENTE_MAX);
    if (code == 0) throw std::runtime_error("kamailio ne répond pas");
    return code == 200;
}

Registraire::~Registraire() = default;

}  // namespace quorlin::faux
