/*
 * Runs a cpp-httplib server on a loopback port and answers each request from a table that tests
 * fill in while it runs. Every routed method ends in Etat::servir, which records the request,
 * picks a handler under the lock, runs it without the lock, then applies the delay, the hold or
 * the cut its reply asks for. Tests and server threads share the Etat; one mutex guards the table
 * and the record, and one condition variable announces arrivals, releases and the stop. In TLS
 * mode the constructor first makes a certificate and writes it to a temporary folder, which the
 * destructor removes once the server thread has ended.
 */
#include "faux/serveur_https.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace quorlin::faux {

namespace {

bool egal_sans_casse(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower() is undefined for negative values other than EOF, which a plain char can
               // hold for bytes above 0x7f; hence the casts.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::optional<std::string> chercher(const Champs& champs, std::string_view nom) {
    for (const auto& [n, v] : champs)
        if (egal_sans_casse(n, nom)) return v;
    return std::nullopt;
}

// Turns a failed set-up step into an exception that names the step, so that a test stops there
// instead of running against a half-built server.
void exiger(bool condition, const char* quoi) {
    if (!condition) throw std::runtime_error(std::string("serveur de test : ") + quoi);
}

struct LibererX509 {
    void operator()(X509* x) const { X509_free(x); }
};
struct LibererCle {
    void operator()(EVP_PKEY* c) const { EVP_PKEY_free(c); }
};

// A self-signed Ed25519 certificate for localhost and 127.0.0.1, valid for a day; the client
// trusts it directly as its certificate authority.
std::pair<std::unique_ptr<X509, LibererX509>, std::unique_ptr<EVP_PKEY, LibererCle>>
creer_certificat() {
    std::unique_ptr<EVP_PKEY, LibererCle> cle(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    exiger(cle != nullptr, "clé Ed25519");
    std::unique_ptr<X509, LibererX509> certificat(X509_new());
    exiger(certificat != nullptr, "certificat");
    X509* x = certificat.get();
    // X.509 versions count from zero: 2 means version 3, the one that allows extensions.
    X509_set_version(x, 2);

    // A random serial, so that two servers of one test never look like the same certificate.
    unsigned char serie[8];
    exiger(RAND_bytes(serie, sizeof serie) == 1, "numéro de série");
    // Clearing the top bit keeps the number below 2^63, so it is encoded in at most 8 bytes
    // without a leading zero byte.
    serie[0] &= 0x7f;
    BIGNUM* nombre = BN_bin2bn(serie, sizeof serie, nullptr);
    BN_to_ASN1_INTEGER(nombre, X509_get_serialNumber(x));
    BN_free(nombre);

    // Starting an hour in the past leaves room for a client clock slightly behind this one.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
    X509_set_pubkey(x, cle.get());
    X509_NAME* nom = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(nom, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // The issuer is the subject itself, as a self-signed certificate requires.
    X509_set_issuer_name(x, nom);

    X509V3_CTX contexte;
    X509V3_set_ctx_nodb(&contexte);
    // The certificate is both issuer and subject here. The "hash" extension below is computed from
    // the subject's public key, so the key must already be set.
    X509V3_set_ctx(&contexte, x, x, nullptr, nullptr, 0);
    const std::pair<int, const char*> extensions[] = {
        {NID_basic_constraints, "critical,CA:TRUE"},
        {NID_subject_key_identifier, "hash"},
        {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
    };
    for (const auto& [nid, valeur] : extensions) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &contexte, nid, valeur);
        exiger(extension != nullptr, "extension");
        // X509_add_ext stores a copy, so the extension is still ours to free.
        X509_add_ext(x, extension, -1);
        X509_EXTENSION_free(extension);
    }
    // Comes last because the signature covers all the fields above. Ed25519 does its own hashing,
    // hence no digest.
    exiger(X509_sign(x, cle.get(), nullptr) > 0, "signature");
    return {std::move(certificat), std::move(cle)};
}

// The client closed its side (or sent anything at all while it waits for a reply).
bool client_parti(int fd) {
    if (fd < 0) return false;
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    // A zero timeout makes this a glance that never blocks. POLLRDHUP also reports a client that
    // closed only its sending side.
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR));
}

}  // namespace

std::optional<std::string> RequeteRecue::entete(std::string_view nom) const {
    return chercher(entetes, nom);
}

std::optional<std::string> RequeteRecue::parametre(std::string_view nom) const {
    return chercher(parametres, nom);
}

// State shared by the tests' threads and the server's. The fields below the mutex are read and
// written under it; those above are set by the constructor, before any test can use the server.
struct ServeurHttps::Etat {
    Mode mode = Mode::Tls;
    std::unique_ptr<httplib::Server> serveur;
    std::thread fil;
    int port = 0;
    std::filesystem::path dossier;   // holds the certificate to trust, nothing secret

    mutable std::mutex verrou;
    mutable std::condition_variable changement;
    std::map<std::pair<std::string, std::string>, Gestionnaire> gestionnaires;
    ReponseScriptee par_defaut{.statut = 404};
    Gestionnaire gestionnaire_par_defaut;
    std::vector<RequeteRecue> recues;
    // Counts the calls to liberer(). A held request remembers the count at its arrival and goes on
    // once the count differs: arrived at 3, it leaves when the count reaches 4.
    std::uint64_t liberations = 0;
    bool arret = false;

    // Waits for a release after the request's arrival (`generation`), the server's stop or the
    // client's departure.
    void retenir(std::uint64_t generation, int fd) {
        // A client's departure notifies nobody, so the wait wakes every 20 ms to look at the
        // socket. A negative fd, as in clear mode, never counts as departed.
        std::unique_lock verrou_etat(verrou);
        while (!arret && liberations == generation && !client_parti(fd))
            changement.wait_for(verrou_etat, std::chrono::milliseconds(20));
    }

    // Sleeps for the scripted delay but wakes at once when the server stops, so that a long delay
    // does not hold up the destructor.
    void patienter(std::chrono::milliseconds delai) {
        std::unique_lock verrou_etat(verrou);
        changement.wait_for(verrou_etat, delai, [&] { return arret; });
    }

    // Serves one request on a server thread, from the record kept for the tests to the reply
    // handed to cpp-httplib.
    void servir(const httplib::Request& req, httplib::Response& res) {
        RequeteRecue recue;
        recue.methode = req.method;
        // "/a?b=1" gives the path "/a" and the query "b=1". Without "?", find() returns npos and
        // substr() keeps the whole target.
        const auto question = req.target.find('?');
        recue.chemin = req.target.substr(0, question);
        if (question != std::string::npos) recue.requete = req.target.substr(question + 1);
        for (const auto& [nom, valeur] : req.params) recue.parametres.emplace_back(nom, valeur);
        for (const auto& [nom, valeur] : req.headers) {
            // httplib files the connection's addresses among the fields; the client sent none.
            if (nom == "REMOTE_ADDR" || nom == "REMOTE_PORT" || nom == "LOCAL_ADDR" ||
                nom == "LOCAL_PORT")
                continue;
            recue.entetes.emplace_back(nom, valeur);
        }
        recue.corps = req.body;
        recue.port_client = req.remote_port;

        Gestionnaire gestionnaire;
        ReponseScriptee reponse;
        std::uint64_t generation = 0;
        {
            // One lock covers the count, the record and the lookup, so a test woken by this
            // arrival cannot release it before its count is taken.
            std::lock_guard garde(verrou);
            // A test that saw this request arrive and then released it must find it released.
            generation = liberations;
            recues.push_back(recue);
            changement.notify_all();
            auto trouve = gestionnaires.find({recue.methode, recue.chemin});
            if (trouve == gestionnaires.end()) {
                std::size_t meilleur = 0;
                for (auto it = gestionnaires.begin(); it != gestionnaires.end(); ++it) {
                    const auto& [methode, chemin] = it->first;
                    if (methode != recue.methode || !chemin.ends_with('*')) continue;
                    const std::string_view debut(chemin.data(), chemin.size() - 1);
                    if (recue.chemin.starts_with(debut) && debut.size() >= meilleur) {
                        meilleur = debut.size();
                        trouve = it;
                    }
                }
            }
            // The handler is copied, so a test may replace it in the table while this request
            // still runs the old one.
            if (trouve != gestionnaires.end())
                gestionnaire = trouve->second;
            else if (gestionnaire_par_defaut)
                gestionnaire = gestionnaire_par_defaut;
            else
                reponse = par_defaut;
        }
        // Runs without the lock: a slow handler delays no other request, and a handler may call
        // this server's own methods. Handlers can run at the same time on several threads and must
        // guard what they share.
        if (gestionnaire) reponse = gestionnaire(recue);

        // Only a TLS request gives access to its socket here; in clear the fd is -1, which turns
        // off both the departure check and the cut.
        const int fd = req.ssl ? SSL_get_fd(req.ssl) : -1;
        // The order allows combinations: the delay runs first, then the hold, then the cut, so a
        // connection can be cut after a wait.
        if (reponse.delai.count() > 0) patienter(reponse.delai);
        if (reponse.retenue && !reponse.morceaux) retenir(generation, fd);
        if (reponse.couper && fd >= 0) {
            // Both directions shut: cpp-httplib's write of the reply fails, and the client sees
            // the connection end before any status line.
            ::shutdown(fd, SHUT_RDWR);
            res.status = 500;
            return;
        }

        res.status = reponse.statut;
        // cpp-httplib takes the type along with the body, so it is picked out of the scripted
        // fields; the last one given wins.
        std::string type = "application/octet-stream";
        for (const auto& [nom, valeur] : reponse.entetes) {
            if (egal_sans_casse(nom, "content-type"))
                type = valeur;
            else
                res.set_header(nom, valeur);
        }
        if (reponse.interrompre) {
            // Read before the lambda below moves the body away.
            const std::size_t total = reponse.corps.size();
            res.set_content_provider(
                total, type,
                [corps = std::move(reponse.corps)](size_t debut, size_t, httplib::DataSink& sink) {
                    // Returning false ends the connection before the announced length is sent.
                    if (debut >= corps.size() / 2) return false;
                    // For a body of 10 bytes, the first call sends bytes 0 to 4; the next starts
                    // at 5, reaches the half and ends the connection with 10 announced.
                    return sink.write(corps.data() + debut, corps.size() / 2 - debut);
                });
            return;
        }
        if (!reponse.morceaux) {
            res.set_content(reponse.corps, type);
            return;
        }
        // The provider is called until done: the first call sends the whole body, the second waits
        // for the release if asked, then ends the reply. The lambda is mutable to remember which
        // call it is in.
        res.set_chunked_content_provider(
            type, [this, corps = std::move(reponse.corps), retenue = reponse.retenue, generation,
                   fd, envoye = false](size_t, httplib::DataSink& sink) mutable {
                if (!envoye) {
                    envoye = true;
                    return corps.empty() || sink.write(corps.data(), corps.size());
                }
                if (retenue) retenir(generation, fd);
                sink.done();
                return true;
            });
    }
};

// Once this returns, the port is known and the certificate file is written, so a client can be
// configured straight away.
ServeurHttps::ServeurHttps(Mode mode) : etat_(std::make_unique<Etat>()) {
    auto& etat = *etat_;
    etat.mode = mode;
    if (mode == Mode::Tls) {
        auto [certificat, cle] = creer_certificat();
        // mkdtemp() writes the chosen name over the X's, so this must be a writable array.
        char modele[] = "/tmp/quorlin-faux-XXXXXX";
        exiger(mkdtemp(modele) != nullptr, "dossier temporaire");
        etat.dossier = modele;
        const auto chemin = (etat.dossier / "ac.pem").string();
        BIO* fichier = BIO_new_file(chemin.c_str(), "w");
        exiger(fichier != nullptr, "fichier du certificat");
        // The result is kept so that the file is closed before exiger() may throw.
        const bool ecrit = PEM_write_bio_X509(fichier, certificat.get()) == 1;
        BIO_free(fichier);
        exiger(ecrit, "écriture du certificat");
        // The server takes its own references to the certificate and the key.
        etat.serveur = std::make_unique<httplib::SSLServer>(certificat.get(), cle.get());
    } else {
        etat.serveur = std::make_unique<httplib::Server>();
    }
    exiger(etat.serveur->is_valid(), "contexte TLS");

    // Held long-polls and idle kept connections each occupy a thread.
    etat.serveur->new_task_queue = [] { return new httplib::ThreadPool(32); };
    etat.serveur->set_keep_alive_max_count(1000);
    // The Etat lives on the heap behind etat_, so this reference holds for as long as the server
    // runs.
    auto servir = [&etat](const httplib::Request& req, httplib::Response& res) {
        etat.servir(req, res);
    };
    // cpp-httplib's own routing is bypassed: every path goes to Etat::servir, so the table can
    // change while the server runs.
    const std::string tout = ".*";
    etat.serveur->Get(tout, servir);
    etat.serveur->Post(tout, servir);
    etat.serveur->Put(tout, servir);
    etat.serveur->Patch(tout, servir);
    etat.serveur->Delete(tout, servir);
    etat.serveur->Options(tout, servir);

    etat.port = etat.serveur->bind_to_any_port("127.0.0.1");
    exiger(etat.port > 0, "port");
    // The socket listens from here on: connections wait in its queue until the loop accepts.
    etat.fil = std::thread([&etat] { etat.serveur->listen_after_bind(); });
    // stop() only closes the socket of a loop that has started: a server dropped before its loop
    // ran would leave that loop waiting in accept() for ever.
    for (int i = 0; i < 5000 && !etat.serveur->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The stop flag must be raised first: it wakes the requests waiting in retenir() or patienter(),
// which would otherwise keep their threads busy while the join waits for them.
ServeurHttps::~ServeurHttps() {
    auto& etat = *etat_;
    {
        std::lock_guard garde(etat.verrou);
        etat.arret = true;
        etat.changement.notify_all();
    }
    etat.serveur->stop();
    if (etat.fil.joinable()) etat.fil.join();
    if (!etat.dossier.empty()) {
        // The error_code overload keeps a failed removal from throwing out of a destructor.
        std::error_code ignoree;
        std::filesystem::remove_all(etat.dossier, ignoree);
    }
}

int ServeurHttps::port() const { return etat_->port; }

std::string ServeurHttps::origine() const {
    return (etat_->mode == Mode::Tls ? "https://127.0.0.1:" : "http://127.0.0.1:") +
           std::to_string(etat_->port);
}

std::string ServeurHttps::fichier_ac() const {
    return etat_->dossier.empty() ? std::string() : (etat_->dossier / "ac.pem").string();
}

// A fixed reply is stored as a handler that returns a copy each time, so it serves any number of
// requests.
void ServeurHttps::repondre(std::string methode, std::string chemin, ReponseScriptee reponse) {
    traiter(std::move(methode), std::move(chemin),
            [reponse = std::move(reponse)](const RequeteRecue&) { return reponse; });
}

void ServeurHttps::traiter(std::string methode, std::string chemin, Gestionnaire gestionnaire) {
    std::lock_guard garde(etat_->verrou);
    etat_->gestionnaires[{std::move(methode), std::move(chemin)}] = std::move(gestionnaire);
}

// Used only while no default handler is set; setting this reply does not remove such a handler.
void ServeurHttps::repondre_par_defaut(ReponseScriptee reponse) {
    std::lock_guard garde(etat_->verrou);
    etat_->par_defaut = std::move(reponse);
}

// Takes precedence over the fixed default reply; an empty function brings that reply back.
void ServeurHttps::traiter_par_defaut(Gestionnaire gestionnaire) {
    std::lock_guard garde(etat_->verrou);
    etat_->gestionnaire_par_defaut = std::move(gestionnaire);
}

// Held requests compare counts, so one call frees all those that arrived before it, and a later
// arrival starts from the new count.
void ServeurHttps::liberer() {
    std::lock_guard garde(etat_->verrou);
    ++etat_->liberations;
    etat_->changement.notify_all();
}

std::vector<RequeteRecue> ServeurHttps::requetes() const {
    std::lock_guard garde(etat_->verrou);
    return etat_->recues;
}

// Counts every request since the server started, not since this call: to wait for one more after
// two, ask for 3.
bool ServeurHttps::attendre_requetes(std::size_t nombre, std::chrono::milliseconds duree) const {
    std::unique_lock verrou(etat_->verrou);
    return etat_->changement.wait_for(verrou, duree,
                                      [&] { return etat_->recues.size() >= nombre; });
}

}  // namespace quorlin::faux
