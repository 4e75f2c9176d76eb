#include "commun/http.hpp"

#include "commun/bibliotheque.hpp"
#include "commun/http_arret.hpp"
#include "commun/taches.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

namespace quorlin::commun::http {

namespace {

using Genre = ErreurHttp::Genre;

// Header fields of one reply, all together: far above what any of our services sends.
constexpr std::size_t TAILLE_MAX_ENTETES = 1024 * 1024;

char minuscule(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool egal_sans_casse(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](char x, char y) { return minuscule(x) == minuscule(y); });
}

bool commence_sans_casse(std::string_view texte, std::string_view debut) {
    return texte.size() >= debut.size() && egal_sans_casse(texte.substr(0, debut.size()), debut);
}

std::string_view rogner(std::string_view texte) {
    while (!texte.empty() && (texte.front() == ' ' || texte.front() == '\t')) texte.remove_prefix(1);
    while (!texte.empty() && (texte.back() == ' ' || texte.back() == '\t' || texte.back() == '\r' ||
                              texte.back() == '\n'))
        texte.remove_suffix(1);
    return texte;
}

// A method or header name: an HTTP token, so nothing can break out of the request line or field.
bool est_jeton(std::string_view texte) {
    constexpr std::string_view AUTRES = "!#$%&'*+-.^_`|~";
    return !texte.empty() && std::all_of(texte.begin(), texte.end(), [&](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               AUTRES.find(c) != std::string_view::npos;
    });
}

bool est_valeur_sure(std::string_view valeur) {
    return valeur.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

ErreurHttp erreur_http(Genre genre, std::string message) {
    ErreurHttp e;
    e.genre = genre;
    e.message = std::move(message);
    return e;
}

std::string_view texte_genre(Genre genre) {
    switch (genre) {
        case Genre::Connexion: return "connexion impossible";
        case Genre::Delai: return "délai dépassé";
        case Genre::Annulee: return "requête annulée";
        case Genre::TropVolumineuse: return "réponse trop volumineuse";
        case Genre::Tls: return "échec de la négociation TLS";
        case Genre::Autre: break;
    }
    return "erreur réseau";
}

Genre genre_curl(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT: return Genre::Delai;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return Genre::Connexion;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_USE_SSL_FAILED: return Genre::Tls;
        case CURLE_FILESIZE_EXCEEDED: return Genre::TropVolumineuse;
        default: return Genre::Autre;
    }
}

// libcurl is loaded with the first request, not with the program: its dependencies (a second
// TLS library for LDAP and RTMP, SSH, SASL…) cost megabytes of memory at each start, and a
// program with no account set up makes no request at all. Null when it cannot be loaded.
struct Curl {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_multi_init) multi_init;
    decltype(&::curl_multi_add_handle) multi_add_handle;
    decltype(&::curl_multi_remove_handle) multi_remove_handle;
    decltype(&::curl_multi_perform) multi_perform;
    decltype(&::curl_multi_info_read) multi_info_read;
    decltype(&::curl_multi_poll) multi_poll;
    decltype(&::curl_multi_wakeup) multi_wakeup;
    decltype(&::curl_multi_cleanup) multi_cleanup;
};

const Curl* bibliotheque_curl() {
    return bibliotheque::charger<Curl>("libcurl.so.4", [](bibliotheque::Bibliotheque& b, Curl& c) {
        b.lier(c.global_init, "curl_global_init");
        b.lier(c.easy_init, "curl_easy_init");
        b.lier(c.easy_setopt, "curl_easy_setopt");
        b.lier(c.easy_getinfo, "curl_easy_getinfo");
        b.lier(c.easy_cleanup, "curl_easy_cleanup");
        b.lier(c.slist_append, "curl_slist_append");
        b.lier(c.slist_free_all, "curl_slist_free_all");
        b.lier(c.multi_init, "curl_multi_init");
        b.lier(c.multi_add_handle, "curl_multi_add_handle");
        b.lier(c.multi_remove_handle, "curl_multi_remove_handle");
        b.lier(c.multi_perform, "curl_multi_perform");
        b.lier(c.multi_info_read, "curl_multi_info_read");
        b.lier(c.multi_poll, "curl_multi_poll");
        b.lier(c.multi_wakeup, "curl_multi_wakeup");
        b.lier(c.multi_cleanup, "curl_multi_cleanup");
    }, [](const Curl& c) { return c.global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
}

// Only called where libcurl is known loaded: by the holder of a handle it made.
const Curl& curl() { return *bibliotheque_curl(); }

// libcurl words its failures in English ("Couldn't resolve host name"), and the message reaches
// the user: ours says what happened and, where the network is at fault, what to do.
ErreurHttp erreur_curl(Genre genre, CURLcode) {
    const bool reseau = genre == Genre::Connexion || genre == Genre::Delai || genre == Genre::Autre;
    return erreur_http(genre, fmt::format("{}{}", texte_genre(genre),
                                          reseau ? " : vérifiez la connexion à internet puis réessayez" : ""));
}

// One request on its way: filled on the calling thread, then only touched by the engine's
// thread until `fini` is set under the engine's lock.
struct Transfert {
    CURL* easy = nullptr;
    curl_slist* entetes_envoyes = nullptr;
    Octets corps_envoye;
    std::size_t taille_max = 0;

    Reponse reponse;
    std::size_t taille_corps = 0;
    std::size_t taille_entetes = 0;
    bool depassement = false;

    std::atomic<bool> annulation_demandee{false};
    bool fini = false;
    bool annulee = false;
    bool arretee = false;
    CURLcode code = CURLE_OK;

    Transfert() = default;
    Transfert(const Transfert&) = delete;
    Transfert& operator=(const Transfert&) = delete;
    ~Transfert() {
        if (easy) curl().easy_cleanup(easy);
        if (entetes_envoyes) curl().slist_free_all(entetes_envoyes);
    }

    // Counts what arrives against its cap; false once it is passed.
    bool compter(std::size_t& total, std::size_t n, std::size_t cap) {
        if (n > cap - total) {
            depassement = true;
            return false;
        }
        total += n;
        return true;
    }
};

// libcurl's callbacks are called from its C code: nothing may unwind through it. A failure inside
// one (no memory left for the reply) answers less than was given, which aborts the transfer
// (CURLE_WRITE_ERROR) and ends the request with an error.
size_t recevoir_corps(char* donnees, size_t taille, size_t nombre, void* utilisateur) noexcept {
    auto& transfert = *static_cast<Transfert*>(utilisateur);
    const size_t n = taille * nombre;
    if (!transfert.compter(transfert.taille_corps, n, transfert.taille_max)) return 0;
    try {
        auto* debut = reinterpret_cast<const std::uint8_t*>(donnees);
        transfert.reponse.corps.insert(transfert.reponse.corps.end(), debut, debut + n);
    } catch (...) {
        return 0;
    }
    return n;
}

size_t lire_entete(Transfert& transfert, char* donnees, size_t taille, size_t nombre) {
    const size_t n = taille * nombre;
    if (!transfert.compter(transfert.taille_entetes, n, TAILLE_MAX_ENTETES)) return 0;
    std::string_view ligne(donnees, n);
    // Each reply of the exchange (an interim 100, a followed redirection) starts over: only the
    // last reply's fields are kept.
    if (commence_sans_casse(ligne, "HTTP/")) {
        transfert.reponse.entetes = Entetes{};
        return n;
    }
    if (rogner(ligne).empty()) return n;
    const auto deux_points = ligne.find(':');
    if (deux_points == std::string_view::npos) return n;
    transfert.reponse.entetes.ajouter(std::string(rogner(ligne.substr(0, deux_points))),
                                      std::string(rogner(ligne.substr(deux_points + 1))));
    return n;
}

size_t recevoir_entete(char* donnees, size_t taille, size_t nombre, void* utilisateur) noexcept {
    try {
        return lire_entete(*static_cast<Transfert*>(utilisateur), donnees, taille, nombre);
    } catch (...) {
        return 0;
    }
}

// libcurl ignores the upper-case HTTP_PROXY, because under CGI that variable is filled from the
// client's "Proxy:" header; we honour it for http:// addresses, except in that CGI case.
// NO_PROXY is still checked by libcurl when the proxy is given this way.
void appliquer_proxy_http(CURL* easy, std::string_view url) {
    if (!commence_sans_casse(url, "http://")) return;
    if (std::getenv("REQUEST_METHOD")) return;
    const char* minuscule_env = std::getenv("http_proxy");
    if (minuscule_env && *minuscule_env) return;   // libcurl's own choice wins
    const char* majuscule_env = std::getenv("HTTP_PROXY");
    if (!majuscule_env || !*majuscule_env) return;
    curl().easy_setopt(easy, CURLOPT_PROXY, majuscule_env);
}

long millisecondes(std::chrono::milliseconds duree) {
    return static_cast<long>(std::max<std::chrono::milliseconds::rep>(duree.count(), 1));
}

Resultat<void, ErreurHttp> preparer(Transfert& transfert, const ConfigurationClient& configuration,
                                    Requete& requete) {
    const bool https = commence_sans_casse(requete.url, "https://");
    if (!https && !commence_sans_casse(requete.url, "http://"))
        return erreur(erreur_http(Genre::Autre, "adresse non prise en charge"));
    if (!est_jeton(requete.methode)) return erreur(erreur_http(Genre::Autre, "méthode invalide"));

    CURL* easy = transfert.easy;
    curl().easy_setopt(easy, CURLOPT_URL, requete.url.c_str());
    curl().easy_setopt(easy, CURLOPT_PRIVATE, &transfert);
    curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    const char* protocoles = configuration.https_seulement ? "https" : "http,https";
    curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocoles);
    curl().easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocoles);
    curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, configuration.suivre_redirections ? 1L : 0L);
    curl().easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl().easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, millisecondes(configuration.delai_connexion));
    if (const auto total = requete.delai_total ? requete.delai_total : configuration.delai_total)
        curl().easy_setopt(easy, CURLOPT_TIMEOUT_MS, millisecondes(*total));
    if (!configuration.agent_utilisateur.empty())
        curl().easy_setopt(easy, CURLOPT_USERAGENT, configuration.agent_utilisateur.c_str());
    if (configuration.fichier_ac)
        curl().easy_setopt(easy, CURLOPT_CAINFO, configuration.fichier_ac->c_str());
    if (!configuration.garder_connexions) curl().easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    if (configuration.inactivite_max)
        curl().easy_setopt(easy, CURLOPT_MAXAGE_CONN,
                         static_cast<long>(configuration.inactivite_max->count()));
    if (configuration.keepalive_tcp) {
        const auto secondes = static_cast<long>(configuration.keepalive_tcp->count());
        curl().easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
        curl().easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, secondes);
        curl().easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, secondes);
    }
    appliquer_proxy_http(easy, requete.url);

    transfert.taille_max = requete.taille_max_reponse.value_or(configuration.taille_max_reponse);
    curl().easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(std::min<std::size_t>(
                         transfert.taille_max,
                         static_cast<std::size_t>(std::numeric_limits<curl_off_t>::max()))));
    curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, recevoir_corps);
    curl().easy_setopt(easy, CURLOPT_WRITEDATA, &transfert);
    curl().easy_setopt(easy, CURLOPT_HEADERFUNCTION, recevoir_entete);
    curl().easy_setopt(easy, CURLOPT_HEADERDATA, &transfert);

    const auto& methode = requete.methode;
    const bool avec_corps = !requete.corps.empty() || methode == "POST" || methode == "PUT" ||
                            methode == "PATCH";
    bool type_donne = false;
    bool expect_donne = false;
    for (const auto& [nom, valeur] : requete.entetes.liste()) {
        if (!est_jeton(nom) || !est_valeur_sure(valeur))
            return erreur(erreur_http(Genre::Autre, "en-tête invalide"));
        type_donne = type_donne || egal_sans_casse(nom, "content-type");
        expect_donne = expect_donne || egal_sans_casse(nom, "expect");
        // "Nom:" alone would tell libcurl to drop the field; "Nom;" sends it empty.
        const auto ligne = valeur.empty() ? nom + ";" : nom + ": " + valeur;
        transfert.entetes_envoyes = curl().slist_append(transfert.entetes_envoyes, ligne.c_str());
    }
    // No "Expect: 100-continue" pause before large bodies, and no form type slipped in when the
    // caller gave none.
    if (!expect_donne)
        transfert.entetes_envoyes = curl().slist_append(transfert.entetes_envoyes, "Expect:");
    if (avec_corps && !type_donne)
        transfert.entetes_envoyes = curl().slist_append(transfert.entetes_envoyes, "Content-Type:");
    curl().easy_setopt(easy, CURLOPT_HTTPHEADER, transfert.entetes_envoyes);

    if (avec_corps) {
        transfert.corps_envoye = std::move(requete.corps);
        curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(transfert.corps_envoye.size()));
        // Never a null pointer: libcurl would then read the body from standard input.
        static const char RIEN = 0;
        curl().easy_setopt(easy, CURLOPT_POSTFIELDS,
                         transfert.corps_envoye.empty()
                             ? &RIEN
                             : reinterpret_cast<const char*>(transfert.corps_envoye.data()));
        if (methode != "POST") curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, methode.c_str());
    } else if (methode == "HEAD") {
        curl().easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (methode == "GET") {
        curl().easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
        curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, methode.c_str());
    }
    return {};
}

Resultat<Reponse, ErreurHttp> conclure(Transfert& transfert) {
    if (transfert.annulee)
        return erreur(erreur_http(Genre::Annulee, std::string(texte_genre(Genre::Annulee))));
    if (transfert.arretee) return erreur(erreur_http(Genre::Autre, "client HTTP arrêté"));
    long statut = 0;
    curl().easy_getinfo(transfert.easy, CURLINFO_RESPONSE_CODE, &statut);
    if (transfert.code != CURLE_OK) {
        const Genre genre = transfert.depassement ? Genre::TropVolumineuse : genre_curl(transfert.code);
        auto e = erreur_curl(genre, transfert.code);
        if (statut >= 200 && statut <= 999) e.statut_recu = static_cast<std::uint16_t>(statut);
        return erreur(std::move(e));
    }
    if (statut < 100 || statut > 999)
        return erreur(erreur_http(Genre::Autre, "réponse HTTP illisible"));
    transfert.reponse.statut = static_cast<std::uint16_t>(statut);
    return std::move(transfert.reponse);
}

}  // namespace

// ---- Header fields --------------------------------------------------------------------------

void Entetes::ajouter(std::string nom, std::string valeur) {
    champs_.emplace_back(std::move(nom), std::move(valeur));
}

std::optional<std::string_view> Entetes::valeur(std::string_view nom) const {
    for (const auto& [n, v] : champs_)
        if (egal_sans_casse(n, nom)) return std::string_view(v);
    return std::nullopt;
}

// ---- Engine ---------------------------------------------------------------------------------

// One multi handle per client, driven by one thread of its own: libcurl's connection cache is
// not to be shared between threads, so every transfer of the client runs there and the callers
// wait for their own. Cancellation and new requests wake the thread through curl_multi_wakeup.
// Both are made for the client's first request: a client that never sends one has no thread.
class Client::Moteur {
public:
    Moteur() = default;
    Moteur(const Moteur&) = delete;
    Moteur& operator=(const Moteur&) = delete;

    ~Moteur() {
        arreter();
        if (multi_) curl().multi_cleanup(multi_);
    }

    void arreter() {
        {
            std::lock_guard garde(verrou_);
            if (arret_) return;
            arret_ = true;
        }
        reveiller();
        if (fil_.joinable()) fil_.join();
    }

    void reveiller() {
        std::lock_guard garde(verrou_);
        if (multi_) curl().multi_wakeup(multi_);
    }

    // Hands the transfer to the engine's thread and waits until it is over.
    void executer(const std::shared_ptr<Transfert>& transfert) {
        std::unique_lock verrou(verrou_);
        if (arret_) {
            transfert->arretee = true;
            return;
        }
        if (!multi_ && !demarrer()) {
            transfert->code = CURLE_FAILED_INIT;
            return;
        }
        entrants_.push_back(transfert);
        verrou.unlock();
        reveiller();
        verrou.lock();
        fin_.wait(verrou, [&] { return transfert->fini; });
    }

private:
    // Under the lock: the first request's caller makes the handle and the thread.
    bool demarrer() {
        multi_ = curl().multi_init();
        if (!multi_) return false;
        fil_ = std::thread([this] { boucle(); });
        return true;
    }

    void terminer(Transfert& transfert) {
        std::lock_guard garde(verrou_);
        transfert.fini = true;
        fin_.notify_all();
    }

    void retirer(Transfert& transfert) { curl().multi_remove_handle(multi_, transfert.easy); }

    void boucle() {
        for (;;) {
            std::vector<std::shared_ptr<Transfert>> nouveaux;
            bool arret;
            {
                std::lock_guard garde(verrou_);
                nouveaux.swap(entrants_);
                arret = arret_;
            }
            if (arret) {
                for (auto& transfert : actifs_) retirer(*transfert);
                actifs_.insert(actifs_.end(), nouveaux.begin(), nouveaux.end());
                for (auto& transfert : actifs_) {
                    transfert->arretee = true;
                    terminer(*transfert);
                }
                actifs_.clear();
                return;
            }
            for (auto& transfert : nouveaux) {
                if (transfert->annulation_demandee) {
                    transfert->annulee = true;
                    terminer(*transfert);
                } else if (const CURLMcode code = curl().multi_add_handle(multi_, transfert->easy);
                           code != CURLM_OK) {
                    transfert->code = CURLE_FAILED_INIT;
                    terminer(*transfert);
                } else {
                    actifs_.push_back(std::move(transfert));
                }
            }
            std::erase_if(actifs_, [&](const std::shared_ptr<Transfert>& transfert) {
                if (!transfert->annulation_demandee) return false;
                retirer(*transfert);
                transfert->annulee = true;
                terminer(*transfert);
                return true;
            });

            int en_cours = 0;
            curl().multi_perform(multi_, &en_cours);
            int restants = 0;
            while (CURLMsg* message = curl().multi_info_read(multi_, &restants)) {
                if (message->msg != CURLMSG_DONE) continue;
                auto position = std::find_if(actifs_.begin(), actifs_.end(), [&](const auto& t) {
                    return t->easy == message->easy_handle;
                });
                if (position == actifs_.end()) continue;
                auto transfert = *position;
                actifs_.erase(position);
                transfert->code = message->data.result;
                retirer(*transfert);
                terminer(*transfert);
            }
            // libcurl shortens the wait to its own next time-out; a wake-up ends it at once.
            curl().multi_poll(multi_, nullptr, 0, 30'000, nullptr);
        }
    }

    CURLM* multi_ = nullptr;
    std::thread fil_;

    std::mutex verrou_;
    std::condition_variable fin_;
    std::vector<std::shared_ptr<Transfert>> entrants_;
    bool arret_ = false;

    // Only the engine's thread touches these.
    std::vector<std::shared_ptr<Transfert>> actifs_;
};

// ---- Every client of the process ----------------------------------------------------------------

namespace {

// The engines of the clients alive, so that the exit stops them all at once, and the exit's cuts
// still held.
struct Moteurs {
    std::mutex verrou;
    std::vector<std::weak_ptr<Client::Moteur>> vivants;
    std::size_t coupures = 0;
};

Moteurs& moteurs() {
    // Never destroyed: a client may still be made or dropped by a task during the process's end.
    static auto* m = new Moteurs;
    return *m;
}

}  // namespace

CoupureClients arreter_tous_les_clients() {
    std::vector<std::shared_ptr<Client::Moteur>> a_arreter;
    {
        auto& m = moteurs();
        std::lock_guard garde(m.verrou);
        ++m.coupures;
        for (auto& faible : m.vivants)
            if (auto moteur = faible.lock()) a_arreter.push_back(std::move(moteur));
        m.vivants.clear();
    }
    for (auto& moteur : a_arreter) moteur->arreter();
    return CoupureClients();
}

CoupureClients::~CoupureClients() {
    if (!tenue_) return;
    auto& m = moteurs();
    std::lock_guard garde(m.verrou);
    --m.coupures;
}

// ---- Client ---------------------------------------------------------------------------------

Client::Client(ConfigurationClient configuration, std::shared_ptr<Moteur> moteur)
    : configuration_(std::move(configuration)), moteur_(std::move(moteur)) {}

Client::~Client() { moteur_->arreter(); }

Resultat<std::shared_ptr<Client>> Client::creer(ConfigurationClient configuration) {
    auto moteur = std::make_shared<Moteur>();
    bool arrete = false;
    {
        auto& m = moteurs();
        std::lock_guard garde(m.verrou);
        arrete = m.coupures > 0;
        if (!arrete) {
            std::erase_if(m.vivants, [](const std::weak_ptr<Moteur>& faible) { return faible.expired(); });
            m.vivants.push_back(moteur);
        }
    }
    // Made while the exit's cut holds: it refuses every request as the clients it stopped do.
    if (arrete) moteur->arreter();
    return std::shared_ptr<Client>(new Client(std::move(configuration), std::move(moteur)));
}

Resultat<Reponse, ErreurHttp> Client::executer(Requete requete) const {
    auto* annulation = requete.annulation;
    if (annulation && annulation->annulee())
        return erreur(erreur_http(Genre::Annulee, std::string(texte_genre(Genre::Annulee))));

    const Curl* bibliotheque = bibliotheque_curl();
    auto transfert = std::make_shared<Transfert>();
    transfert->easy = bibliotheque != nullptr ? bibliotheque->easy_init() : nullptr;
    if (!transfert->easy) return erreur(erreur_http(Genre::Autre, "libcurl indisponible"));
    if (auto prete = preparer(*transfert, configuration_, requete); !prete)
        return erreur(std::move(prete).erreur());

    // The subscriber holds the engine and the transfer: it may still be running on the
    // cancelling thread while this call returns.
    taches::Annulation::Abonnement abonnement = 0;
    if (annulation)
        abonnement = annulation->abonner([moteur = moteur_, transfert] {
            transfert->annulation_demandee = true;
            moteur->reveiller();
        });
    moteur_->executer(transfert);
    if (annulation) annulation->desabonner(abonnement);
    return conclure(*transfert);
}

}  // namespace quorlin::commun::http
