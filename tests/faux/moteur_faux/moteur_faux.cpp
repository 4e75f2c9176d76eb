// A scripted stand-in for the SIP engine, started by the tests exactly as the real one is
// ("-f <folder>"): it reads the control port from the folder's "config" ("ctrl_tcp_listen"),
// listens there, speaks the control protocol (netstring frames of JSON) and does what the
// folder's "scenario" file says. Every frame it receives goes to the folder's "journal-faux",
// one line each, so tests can check what was written and when.
//
// Scenario lines: `<trigger> <action> [argument]`, run in file order; '#' starts a comment.
//   trigger  `connexion` (a client connected), `signal` (SIGUSR1 received), `suite` (SIGUSR2
//            received: a test's go-ahead), a command name, or `*` (a command with no rule of its own)
//   action   `repondre <data>`   reply ok with data ("\n" in the argument is a line feed)
//            `refuser <data>`    reply not ok
//            `retenir`           keep the reply until SIGUSR1, then reply ok with empty data
//            `ignorer`           never reply
//            `trame <json>`      send the JSON text as one frame ("$token" is the command's token)
//            `brut <texte>`      send the bytes as they are (garbage, broken framing)
//            `attendre <ms>`     sleep
//            `fermer`            close the connection
//            `quitter`           end the process
// A command whose rules hold no reply action is answered ok with empty data after its actions;
// "quit" without rules is answered "Quit\n" and ends the process.
// A line `sans_ecoute` alone keeps the process from listening at all.
//
// Journal lines: "recu <token> <command> <params> en_attente=<held replies>",
// "repondu <token>", "connexion", "fin", "pret <process id>", "quitte".

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Action {
    std::string nom;
    std::string argument;
};

struct Scenario {
    std::map<std::string, std::vector<Action>> regles;
    bool sans_ecoute = false;
};

int tube_signal[2] = {-1, -1};
std::ofstream journal;

void noter(const std::string& ligne) {
    journal << ligne << '\n';
    journal.flush();
}

std::string lire_fichier(const std::string& chemin) {
    std::ifstream f(chemin, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::string remplacer(std::string texte, const std::string& motif, const std::string& par) {
    for (auto p = texte.find(motif); p != std::string::npos; p = texte.find(motif, p + par.size()))
        texte.replace(p, motif.size(), par);
    return texte;
}

Scenario lire_scenario(const std::string& chemin) {
    Scenario scenario;
    std::istringstream lignes(lire_fichier(chemin));
    std::string ligne;
    while (std::getline(lignes, ligne)) {
        if (ligne.empty() || ligne[0] == '#') continue;
        if (ligne == "sans_ecoute") {
            scenario.sans_ecoute = true;
            continue;
        }
        std::istringstream champs(ligne);
        std::string declencheur;
        Action action;
        champs >> declencheur >> action.nom;
        std::getline(champs >> std::ws, action.argument);
        action.argument = remplacer(action.argument, "\\n", "\n");
        scenario.regles[declencheur].push_back(action);
    }
    return scenario;
}

int port_de_config(const std::string& config) {
    std::istringstream lignes(config);
    std::string cle, valeur;
    while (lignes >> cle) {
        std::getline(lignes >> std::ws, valeur);
        if (cle == "ctrl_tcp_listen") return std::atoi(valeur.substr(valeur.rfind(':') + 1).c_str());
    }
    return -1;
}

std::string netstring(const std::string& payload) {
    return std::to_string(payload.size()) + ":" + payload + ",";
}

class Session {
public:
    explicit Session(const Scenario& scenario) : scenario_(scenario) {}

    void ouvrir(int client) {
        client_ = client;
        tampon_.clear();
        noter("connexion");
        executer(regles("connexion"), "");
    }
    bool ouverte() const { return client_ >= 0; }
    int descripteur() const { return client_; }

    void lire() {
        char morceau[4096];
        const ssize_t lu = ::read(client_, morceau, sizeof morceau);
        if (lu <= 0) {
            fermer();
            return;
        }
        tampon_.append(morceau, static_cast<std::size_t>(lu));
        for (;;) {
            const auto deux_points = tampon_.find(':');
            if (deux_points == std::string::npos) return;
            const std::size_t longueur = std::strtoul(tampon_.substr(0, deux_points).c_str(), nullptr, 10);
            if (tampon_.size() < deux_points + longueur + 2) return;
            const std::string payload = tampon_.substr(deux_points + 1, longueur);
            tampon_.erase(0, deux_points + longueur + 2);
            commande(payload);
            if (!ouverte()) return;
        }
    }

    void signal() {
        auto retenues = std::move(retenues_);
        retenues_.clear();
        for (const auto& token : retenues) repondre(token, true, "");
        executer(regles("signal"), "");
    }

    void suite() { executer(regles("suite"), ""); }

    void fermer() {
        if (client_ >= 0) ::close(client_);
        client_ = -1;
        noter("fin");
    }

private:
    const std::vector<Action>& regles(const std::string& declencheur) const {
        static const std::vector<Action> aucune;
        const auto trouve = scenario_.regles.find(declencheur);
        return trouve == scenario_.regles.end() ? aucune : trouve->second;
    }

    void ecrire(const std::string& octets) {
        if (client_ < 0) return;
        std::size_t fait = 0;
        while (fait < octets.size()) {
            const ssize_t n = ::send(client_, octets.data() + fait, octets.size() - fait, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            fait += static_cast<std::size_t>(n);
        }
    }

    void repondre(const std::string& token, bool ok, const std::string& data) {
        nlohmann::json reponse = {{"response", true}, {"ok", ok}, {"data", data}, {"token", token}};
        ecrire(netstring(reponse.dump()));
        noter("repondu " + token);
    }

    void commande(const std::string& payload) {
        auto json = nlohmann::json::parse(payload, nullptr, false);
        if (!json.is_object()) {
            noter("illisible " + payload);
            return;
        }
        const std::string nom = json.value("command", "");
        const std::string token = json.value("token", "");
        noter("recu " + token + " " + nom + " " + json.value("params", "") +
              " en_attente=" + std::to_string(retenues_.size()));
        const auto& propres = regles(nom);
        if (propres.empty() && nom == "quit" && regles("*").empty()) {
            repondre(token, true, "Quit\n");
            noter("quitte");
            std::exit(0);
        }
        const bool repond = executer(propres.empty() ? regles("*") : propres, token);
        if (!repond && ouverte()) repondre(token, true, "");
    }

    // Runs the actions; true when one of them dealt with the reply.
    bool executer(const std::vector<Action>& actions, const std::string& token) {
        bool repond = false;
        for (const auto& action : actions) {
            if (action.nom == "repondre" || action.nom == "refuser") {
                repondre(token, action.nom == "repondre", action.argument);
                repond = true;
            } else if (action.nom == "retenir") {
                retenues_.push_back(token);
                repond = true;
            } else if (action.nom == "ignorer") {
                repond = true;
            } else if (action.nom == "trame") {
                ecrire(netstring(remplacer(action.argument, "$token", token)));
            } else if (action.nom == "brut") {
                ecrire(remplacer(action.argument, "$token", token));
            } else if (action.nom == "attendre") {
                std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(action.argument.c_str())));
            } else if (action.nom == "fermer") {
                fermer();
                return true;
            } else if (action.nom == "quitter") {
                noter("quitte");
                std::exit(0);
            }
        }
        return repond;
    }

    const Scenario& scenario_;
    int client_ = -1;
    std::string tampon_;
    std::deque<std::string> retenues_;
};

}  // namespace

int main(int argc, char** argv) {
    std::string dossier;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "-f") dossier = argv[i + 1];
    if (dossier.empty()) return 2;
    journal.open(dossier + "/journal-faux", std::ios::app);
    const Scenario scenario = lire_scenario(dossier + "/scenario");
    const int port = port_de_config(lire_fichier(dossier + "/config"));
    if (port <= 0) return 3;

    if (::pipe2(tube_signal, O_CLOEXEC | O_NONBLOCK) != 0) return 4;
    struct sigaction action {};
    action.sa_handler = [](int numero) {
        const char c = numero == SIGUSR2 ? '2' : '1';
        [[maybe_unused]] auto n = ::write(tube_signal[1], &c, 1);
    };
    ::sigaction(SIGUSR1, &action, nullptr);
    ::sigaction(SIGUSR2, &action, nullptr);

    int ecoute = -1;
    if (!scenario.sans_ecoute) {
        ecoute = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int un = 1;
        ::setsockopt(ecoute, SOL_SOCKET, SO_REUSEADDR, &un, sizeof un);
        sockaddr_in adresse{};
        adresse.sin_family = AF_INET;
        adresse.sin_port = htons(static_cast<std::uint16_t>(port));
        adresse.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(ecoute, reinterpret_cast<sockaddr*>(&adresse), sizeof adresse) != 0 ||
            ::listen(ecoute, 8) != 0)
            return 5;
    }
    noter("pret " + std::to_string(::getpid()));

    // A test that ends without stopping its engine must not leave it running.
    const pid_t parent = ::getppid();
    Session session(scenario);
    for (;;) {
        if (::getppid() != parent) return 0;
        pollfd attentes[3] = {{tube_signal[0], POLLIN, 0}, {ecoute, POLLIN, 0}, {session.descripteur(), POLLIN, 0}};
        if (::poll(attentes, 3, 200) < 0) {
            if (errno == EINTR) continue;
            return 6;
        }
        if (attentes[0].revents != 0) {
            bool usr1 = false, usr2 = false;
            for (char c; ::read(tube_signal[0], &c, 1) > 0;) (c == '2' ? usr2 : usr1) = true;
            if (usr1 && session.ouverte()) session.signal();
            if (usr2 && session.ouverte()) session.suite();
        }
        if (attentes[1].revents != 0) {
            const int client = ::accept4(ecoute, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                // Nagle's algorithm off, as the engine has it: frames sent one after another
                // never wait for the core's acknowledgement of the one before.
                const int un = 1;
                ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &un, sizeof un);
                if (session.ouverte()) session.fermer();
                session.ouvrir(client);
            }
        }
        if (attentes[2].revents != 0 && session.ouverte()) session.lire();
    }
}
