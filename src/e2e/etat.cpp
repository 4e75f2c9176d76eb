#include "e2e/etat.hpp"

#include "chiffrement_perso/encodage.hpp"
#include "chiffrement_perso/json_secret.hpp"
#include "coffre/fichier_local.hpp"
#include "commun/base64.hpp"
#include "commun/http.hpp"
#include "commun/json_profondeur.hpp"
#include "commun/journaliseur.hpp"
#include "standard/client_standard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <limits>
#include <system_error>
#include <thread>

namespace quorlin::e2e::etat {
namespace {

constexpr std::string_view CIBLE = "quorlin_ruziz_lib::e2e";

using Json = nlohmann::json;
using JsonOrdonne = nlohmann::ordered_json;
using perso::appareil::Ecriture;
using commun::crypto::OctetsSecrets;
namespace fl = coffre::fichier_local;
namespace crypto = commun::crypto;

// Large enough for years of history; a bigger file is not ours.
constexpr std::size_t TAILLE_MAX_FICHIER = 512u << 20;
// The history written never takes more than half of what the reader accepts.
static_assert(HISTORIQUE_MAX_OCTETS <= TAILLE_MAX_FICHIER / 2);
constexpr std::chrono::seconds DELAI_LONG{45};

// `J`: plain JSON, or JSON that wipes itself (etat.bin's, which holds the parts' keys).
template <class J>
std::optional<OctetsSecrets> lire_cle(const J& objet, const char* nom) {
    auto trouve = objet.find(nom);
    if (trouve == objet.end() || !trouve->is_string()) return std::nullopt;
    auto octets = commun::base64::decoder_base64(trouve->template get_ref<const typename J::string_t&>());
    if (!octets || octets->size() != fl::TAILLE_CLE) {
        if (octets) crypto::effacer(*octets);
        return std::nullopt;
    }
    return OctetsSecrets(std::move(*octets));
}

// Appends a text that holds a key, then wipes the text.
void ajouter_secret(perso::json_secret::Chaine& sortie, std::string texte) {
    sortie += texte;
    crypto::effacer(texte);
}

commun::Resultat<void> ecrire_cles(coffre::coffre::Coffre& coffre, const OctetsSecrets& courant,
                                   const std::optional<OctetsSecrets>& precedent) {
    perso::json_secret::Chaine texte = "{\"courant\":\"";
    ajouter_secret(texte, commun::base64::encoder_base64(courant.vue()));
    texte += '"';
    if (precedent) {
        texte += ",\"precedent\":\"";
        ajouter_secret(texte, commun::base64::encoder_base64(precedent->vue()));
        texte += '"';
    }
    texte += '}';
    return coffre.ecrire(coffre::coffre::entrees::CLE_E2E, std::string_view(texte.data(), texte.size()));
}

// The first of the keys that opens the blob, with the plaintext.
std::optional<std::pair<const OctetsSecrets*, fl::Octets>> ouvrir(const ClesE2e& cles, std::string_view blob) {
    for (const auto* cle : {&cles.courant, &cles.precedent}) {
        if (!*cle) continue;
        auto clair = fl::dechiffrer_local((*cle)->vue(), crypto::octets_de(blob));
        if (clair) return std::pair{&**cle, std::move(clair).valeur()};
    }
    return std::nullopt;
}

template <class J>
bool entier_i64(const J& v) {
    return v.is_number_integer() &&
           (!v.is_number_unsigned() ||
            v.template get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}

template <class J>
std::string texte(const J& v) {
    return std::string(v.template get_ref<const typename J::string_t&>());
}

// An object with these keys, or an array of their values in this order: the values in order.
template <class J>
std::optional<std::vector<J>> champs_lus(const J& v, std::initializer_list<const char*> cles, std::size_t requis) {
    std::vector<J> sortie;
    if (v.is_array()) {
        if (v.size() != cles.size() && v.size() != requis) return std::nullopt;
        sortie.assign(v.begin(), v.end());
        sortie.resize(cles.size());
        return sortie;
    }
    if (!v.is_object()) return std::nullopt;
    std::size_t i = 0;
    for (const char* cle : cles) {
        auto trouve = v.find(cle);
        if (trouve == v.end()) {
            if (i < requis) return std::nullopt;
            sortie.emplace_back(nullptr);
        } else {
            sortie.push_back(*trouve);
        }
        ++i;
    }
    return sortie;
}

template <class J>
std::optional<perso::charge::Preuve> lire_preuve(const J& v) {
    auto c = champs_lus(v, {"v", "conversationId", "idClient", "appareilId", "horodatage", "genre", "contenu",
                            "nonce", "signature"}, 9);
    if (!c) return std::nullopt;
    const auto& f = *c;
    if (!f[0].is_number_unsigned() || f[0].template get<std::uint64_t>() > 255 || !entier_i64(f[4])) return std::nullopt;
    for (std::size_t i : {1, 2, 3, 5, 6, 7, 8})
        if (!f[i].is_string()) return std::nullopt;
    return perso::charge::Preuve{f[0].template get<std::int64_t>(), texte(f[1]), texte(f[2]), texte(f[3]),
                                 f[4].template get<std::int64_t>(), texte(f[5]), texte(f[6]), texte(f[7]), texte(f[8])};
}

template <class J>
std::optional<MessageLocal> lire_message(const J& v) {
    auto c = champs_lus(v, {"conversationId", "idClient", "compteId", "appareilId", "genre", "contenu",
                            "horodatage", "preuve"}, 7);
    if (!c) return std::nullopt;
    const auto& f = *c;
    for (std::size_t i = 0; i < 6; ++i)
        if (!f[i].is_string()) return std::nullopt;
    if (!entier_i64(f[6])) return std::nullopt;
    std::optional<perso::charge::Preuve> preuve;
    if (!f[7].is_null()) {
        preuve = lire_preuve(f[7]);
        if (!preuve) return std::nullopt;
    }
    return MessageLocal{texte(f[0]), texte(f[1]), texte(f[2]), texte(f[3]), texte(f[4]), texte(f[5]),
                        f[6].template get<std::int64_t>(), std::move(preuve)};
}

template <class J>
std::optional<std::vector<MessageLocal>> lire_messages(const J& liste) {
    if (!liste.is_array()) return std::nullopt;
    std::vector<MessageLocal> messages;
    for (const J& m : liste) {
        auto lu = lire_message(m);
        if (!lu) return std::nullopt;
        messages.push_back(std::move(*lu));
    }
    return messages;
}

// The local part, or none when any piece of it does not read.
template <class J>
std::optional<std::pair<std::map<std::string, std::string>, std::vector<MessageLocal>>> lire_local(const J& v) {
    auto c = champs_lus(v, {"curseurs", "historique"}, 2);
    if (!c || !(*c)[0].is_object() || !(*c)[1].is_array()) return std::nullopt;
    std::map<std::string, std::string> curseurs;
    for (const auto& [id, curseur] : (*c)[0].items()) {
        if (!curseur.is_string()) return std::nullopt;
        curseurs.emplace(std::string(id), texte(curseur));
    }
    auto historique = lire_messages((*c)[1]);
    if (!historique) return std::nullopt;
    return std::pair{std::move(curseurs), std::move(*historique)};
}

commun::Resultat<void> retirer_fichier(const std::filesystem::path& chemin) {
    std::error_code code;
    (void)std::filesystem::symlink_status(chemin, code);
    if (code) return {};
    if (!std::filesystem::remove(chemin, code) && code)
        return commun::erreur(fmt::format("état e2e : {}", fl::texte_systeme(code.value())));
    return {};
}

// Under both locks: the generation has not moved since the command began.
commun::Resultat<void> verifier_generation(const EtatE2e& etat, std::uint64_t generation) {
    if (etat.generation.load() != generation) return commun::erreur(std::string(REINITIALISE));
    return {};
}

commun::Resultat<void> ecrire_session(EtatE2e& etat, const std::optional<std::string>& session) {
    if (!session) return {};
    return etat.coffre->ecrire(coffre::coffre::entrees::SESSION_E2E, *session);
}

}  // namespace

std::shared_ptr<commun::http::Client> EtatE2e::client_long() {
    std::call_once(client_long_fait_, [this] {
        client_long_ = standard::client_standard::construire_client_http_standard(DELAI_LONG, true);
    });
    return client_long_;
}

commun::Resultat<ClesE2e> lire_cles_e2e(coffre::coffre::Coffre& coffre) {
    auto lu = coffre.lire(coffre::coffre::entrees::CLE_E2E);
    if (!lu) return commun::erreur(std::move(lu).erreur());
    if (!*lu) return ClesE2e{};
    // Read into JSON that wipes itself: the text holds the keys.
    auto objet = perso::json_secret::lire(**lu);
    crypto::effacer(**lu);
    if (!objet) return commun::erreur(std::string(CLE_CORROMPUE));
    ClesE2e cles;
    if (objet->is_object()) {
        cles.courant = lire_cle(*objet, "courant");
        cles.precedent = lire_cle(*objet, "precedent");
    }
    return cles;
}

commun::Resultat<void> ecrire_fichier_e2e(const std::filesystem::path& dossier, coffre::coffre::Coffre& coffre,
                                          std::string_view clair, std::string_view nom) {
    if (auto cree = fl::creer_dossiers(dossier); !cree) return cree;
    auto cles = lire_cles_e2e(coffre);
    if (!cles) return commun::erreur(std::move(cles).erreur());
    const std::filesystem::path cible = dossier / std::string(nom);

    // The key that opens the file on disk now stays until the new file is in place.
    std::optional<OctetsSecrets> actuelle = cles->courant;
    const auto present = fl::lire_fichier_stocke(cible, TAILLE_MAX_FICHIER);
    if (present.etat == fl::EtatLecture::Lu)
        if (auto ouvert = ouvrir(*cles, present.octets)) {
            actuelle = *ouvert->first;
            crypto::effacer(ouvert->second);
        }

    const OctetsSecrets nouvelle = crypto::secret_aleatoire(fl::TAILLE_CLE);
    const auto blob = fl::chiffrer_local(nouvelle.vue(), crypto::octets_de(clair));
    // One write of the vault, before the file: the new key is current from then on, and the key
    // of the file in place stays beside it, so a stop before the file is in place still leaves
    // a file that opens.
    if (auto ecrites = ecrire_cles(coffre, nouvelle, actuelle); !ecrites) return ecrites;
    return fl::ecrire_fichier_atomique(cible, blob);
}

commun::Resultat<std::string> lire_fichier_e2e(const std::filesystem::path& dossier, coffre::coffre::Coffre& coffre,
                                               std::string_view nom, std::string_view absent) {
    const std::filesystem::path chemin = dossier / std::string(nom);
    const auto fichier = fl::lire_fichier_stocke(chemin, TAILLE_MAX_FICHIER);
    if (fichier.etat != fl::EtatLecture::Lu) return commun::erreur(std::string(absent));
    auto cles = lire_cles_e2e(coffre);
    if (!cles) return commun::erreur(std::move(cles).erreur());
    auto ouvert = ouvrir(*cles, fichier.octets);
    if (!ouvert) {
        // Kept for whoever can still recover it; the next opening starts afresh.
        fl::mettre_de_cote(chemin);
        return commun::erreur(std::string(ILLISIBLE));
    }
    std::string clair(ouvert->second.begin(), ouvert->second.end());
    crypto::effacer(ouvert->second);
    return clair;
}

commun::Resultat<std::string> lire_etat_e2e(EtatE2e& etat) {
    return lire_fichier_e2e(etat.dossier, *etat.coffre, ETAT_BIN, NON_OUVERT);
}

bool etat_enregistre(const EtatE2e& etat) {
    std::error_code code;
    (void)std::filesystem::symlink_status(etat.dossier / std::string(ETAT_BIN), code);
    return !code;
}

JsonOrdonne serialiser_preuve(const std::optional<perso::charge::Preuve>& preuve) {
    if (!preuve) return nullptr;
    JsonOrdonne o = JsonOrdonne::object();
    o.emplace("v", preuve->v);
    o.emplace("conversationId", preuve->conversationId);
    o.emplace("idClient", preuve->idClient);
    o.emplace("appareilId", preuve->appareilId);
    o.emplace("horodatage", preuve->horodatage);
    o.emplace("genre", preuve->genre);
    o.emplace("contenu", preuve->contenu);
    o.emplace("nonce", preuve->nonce);
    o.emplace("signature", preuve->signature);
    return o;
}

JsonOrdonne serialiser_message_local(const MessageLocal& m) {
    JsonOrdonne o = JsonOrdonne::object();
    o.emplace("conversationId", m.conversationId);
    o.emplace("idClient", m.idClient);
    o.emplace("compteId", m.compteId);
    o.emplace("appareilId", m.appareilId);
    o.emplace("genre", m.genre);
    o.emplace("contenu", m.contenu);
    o.emplace("horodatage", m.horodatage);
    o.emplace("preuve", serialiser_preuve(m.preuve));
    return o;
}

JsonOrdonne serialiser_messages_locaux(std::span<const MessageLocal> messages) {
    JsonOrdonne liste = JsonOrdonne::array();
    for (const auto& m : messages) liste.push_back(serialiser_message_local(m));
    return liste;
}

std::optional<std::vector<MessageLocal>> lire_messages_locaux(const Json& liste) { return lire_messages(liste); }

namespace {

// The length of a text written in JSON, at its largest (every control character as \u00XX).
std::size_t taille_json_majoree(std::string_view texte) {
    std::size_t n = 2;
    for (const char c : texte)
        n += c == '"' || c == '\\' ? 2 : static_cast<unsigned char>(c) < 0x20 ? 6 : 1;
    return n;
}

std::size_t taille_message_majoree(const MessageLocal& m) {
    constexpr std::size_t CLES_ET_NOMBRES = 512;
    std::size_t n = CLES_ET_NOMBRES;
    for (std::string_view t : {std::string_view(m.conversationId), std::string_view(m.idClient),
                               std::string_view(m.compteId), std::string_view(m.appareilId),
                               std::string_view(m.genre), std::string_view(m.contenu)})
        n += taille_json_majoree(t);
    if (const auto& p = m.preuve)
        for (std::string_view t : {std::string_view(p->conversationId), std::string_view(p->idClient),
                                   std::string_view(p->appareilId), std::string_view(p->genre),
                                   std::string_view(p->contenu), std::string_view(p->nonce),
                                   std::string_view(p->signature)})
            n += taille_json_majoree(t);
    return n;
}

// The newest of these messages whose JSON, counted at its largest, fits the bound.
std::size_t derniers_qui_tiennent(std::span<const MessageLocal> messages, std::size_t borne) {
    std::size_t garde = 0, taille = 0;
    for (auto m = messages.rbegin(); m != messages.rend(); ++m, ++garde) {
        taille += taille_message_majoree(*m);
        if (taille > borne) break;
    }
    return garde;
}

std::size_t taille_messages(std::span<const MessageLocal> messages) {
    std::size_t taille = 0;
    for (const auto& m : messages) taille += taille_message_majoree(m);
    return taille;
}

// A sealed part of the history: a file of the folder written once, under a key of its own that
// only etat.bin holds (so it costs the vault nothing).
struct Tranche {
    std::string fichier;
    OctetsSecrets cle;
    std::size_t messages = 0;
    std::size_t taille = 0;  // its messages' JSON at their largest
};

// What the sealed parts hold of the history in memory: its first `couverts` messages (the
// oldest of them, beyond the bound, in no part any more), the last of them kept to see that the
// history was only appended to since.
struct Archives {
    std::vector<Tranche> tranches;
    std::size_t couverts = 0;
    std::optional<MessageLocal> dernier;
};

constexpr std::string_view EXTENSION_TRANCHE = ".bin";
constexpr std::size_t CHIFFRES_NOM_TRANCHE = 32;

// "historique-" then 32 lowercase hexadecimal digits, ".bin": the only names etat.bin may point to.
bool nom_de_tranche(std::string_view nom) {
    if (!nom.starts_with(PREFIXE_TRANCHE) || !nom.ends_with(EXTENSION_TRANCHE)) return false;
    nom.remove_prefix(PREFIXE_TRANCHE.size());
    nom.remove_suffix(EXTENSION_TRANCHE.size());
    return nom.size() == CHIFFRES_NOM_TRANCHE &&
           std::all_of(nom.begin(), nom.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The temporary file a part is written to before it takes its name: left only by a stop in the
// middle of the write, and never named by etat.bin.
bool temporaire_de_tranche(const std::string& nom) {
    const std::string tranche = std::filesystem::path(nom).stem().string().append(EXTENSION_TRANCHE);
    return nom_de_tranche(tranche) && fl::chemin_temporaire(tranche) == nom;
}

// A name no file of the folder ever had: a part named by an etat.bin on disk is never written over.
std::string nouveau_nom_de_tranche() {
    std::string nom(PREFIXE_TRANCHE);
    for (const std::uint8_t o : crypto::octets_aleatoires(CHIFFRES_NOM_TRANCHE / 2)) nom += fmt::format("{:02x}", static_cast<unsigned>(o));
    return nom.append(EXTENSION_TRANCHE);
}

commun::Resultat<Tranche> sceller_tranche(const std::filesystem::path& dossier, std::span<const MessageLocal> messages,
                                          std::size_t taille) {
    Tranche tranche{nouveau_nom_de_tranche(), crypto::secret_aleatoire(fl::TAILLE_CLE), messages.size(), taille};
    std::string clair = serialiser_messages_locaux(messages).dump();
    const auto blob = fl::chiffrer_local(tranche.cle.vue(), crypto::octets_de(clair));
    crypto::effacer(clair);
    if (auto ecrit = fl::ecrire_fichier_atomique(dossier / tranche.fichier, blob); !ecrit)
        return commun::erreur(std::move(ecrit).erreur());
    return tranche;
}

// What one save writes: the client's serialised text, the cursors, and the history from `debut`
// on (the messages before it are those the sealed parts cover).
struct AEcrire {
    std::string_view client;
    const std::map<std::string, std::string>& curseurs;
    std::span<const MessageLocal> suite;
    std::size_t debut = 0;
};

// etat.bin's plaintext: the client, the cursors, these messages of the history, and the sealed
// parts that come before them (none: the file as it always was). The client's record (its seeds,
// its MLS storage) and the parts' keys are written straight into a text that wipes itself, in
// the form nlohmann gives the whole (compact; base64 needs no escaping), so that no copy of them
// is left in freed memory; the cursors and the messages are written as ever.
std::string serialiser_etat(std::string_view client, const std::map<std::string, std::string>& curseurs,
                            std::span<const MessageLocal> messages, const std::vector<Tranche>& tranches) {
    JsonOrdonne liste_curseurs = JsonOrdonne::object();
    for (const auto& [id, curseur] : curseurs) liste_curseurs.emplace(id, curseur);
    JsonOrdonne local = JsonOrdonne::object();
    local.emplace("curseurs", std::move(liste_curseurs));
    local.emplace("historique", serialiser_messages_locaux(messages));
    const std::string partie_locale = local.dump();

    perso::json_secret::Chaine texte = "{\"client\":\"";
    texte += perso::json_secret::base64_url(mls::octets::vue(client));
    texte += "\",\"local\":";
    if (tranches.empty()) {
        texte += partie_locale;
    } else {
        // The local object, its closing brace held back for the parts.
        texte.append(partie_locale, 0, partie_locale.size() - 1);
        texte += ",\"tranches\":[";
        for (std::size_t n = 0; n < tranches.size(); ++n) {
            const Tranche& t = tranches[n];
            if (n > 0) texte += ',';
            texte += "{\"fichier\":";
            texte += JsonOrdonne(t.fichier).dump();
            texte += ",\"cle\":\"";
            ajouter_secret(texte, commun::base64::encoder_base64(t.cle.vue()));
            texte += "\",\"messages\":";
            texte += std::to_string(t.messages);
            texte += '}';
        }
        texte += "]}";
    }
    texte += '}';
    // One copy of the exact size, which the caller wipes once it is written.
    return std::string(texte.begin(), texte.end());
}

// One save: the messages etat.bin carries past the bound of a part are sealed into a new part
// first, then etat.bin names it; a stop between the two leaves a part no etat.bin names, which
// the next loading removes. Every sealed part is kept however long the history grows: each file
// stays far within its reader's bound. Parts of a history that was replaced (`remplace`,
// `a.debut` then 0) are removed once etat.bin no longer names them.
// `archives` follows only a save that completed.
commun::Resultat<void> enregistrer_avec_tranches(const std::filesystem::path& dossier, coffre::coffre::Coffre& coffre,
                                                 const AEcrire& a, bool remplace, Archives& archives,
                                                 std::size_t historique_max) {
    Archives suite = archives;
    std::vector<Tranche> abandonnees;
    if (remplace) {
        abandonnees = std::move(suite.tranches);
        suite = Archives{};
    }
    std::span<const MessageLocal> queue = a.suite;
    std::size_t taille_queue = taille_messages(queue);
    if (taille_queue >= TRANCHE_OCTETS) {
        // Beyond the bound the oldest messages are left out, as etat.bin always did.
        const auto gardes = queue.last(derniers_qui_tiennent(queue, historique_max));
        if (!gardes.empty()) {
            auto tranche = sceller_tranche(dossier, gardes, taille_messages(gardes));
            if (!tranche) return commun::erreur(std::move(tranche).erreur());
            suite.tranches.push_back(std::move(tranche).valeur());
        }
        suite.couverts = a.debut + queue.size();
        suite.dernier = queue.back();
        queue = {};
        taille_queue = 0;
    }
    std::string clair = serialiser_etat(a.client, a.curseurs, queue, suite.tranches);
    auto ecrit = ecrire_fichier_e2e(dossier, coffre, clair, ETAT_BIN);
    crypto::effacer(clair);
    if (!ecrit) return ecrit;
    archives = std::move(suite);
    for (const auto& t : abandonnees) {
        std::error_code ignore;
        std::filesystem::remove(dossier / t.fichier, ignore);
    }
    return {};
}

// The save hook's own state: what the sealed parts cover, and the deferred save still under way.
// Saves follow one another: each starts once the one before it is over, so etat.bin and the
// vault are only ever written by one of them, in the order of the states they hold.
class Enregistreur {
public:
    Enregistreur(std::filesystem::path dossier, std::shared_ptr<coffre::coffre::Coffre> coffre, Archives archives,
                 std::size_t historique_max = HISTORIQUE_MAX_OCTETS)
        : dossier_(std::move(dossier)), coffre_(std::move(coffre)), archives_(std::move(archives)),
          historique_max_(historique_max) {}
    Enregistreur(const Enregistreur&) = delete;
    Enregistreur& operator=(const Enregistreur&) = delete;
    // The space goes (closed, replaced, wiped) only once its last save is over.
    ~Enregistreur() {
        if (fil_.joinable()) fil_.join();
    }

    commun::Resultat<void> enregistrer(const ContexteAppareil& contexte, Ecriture ecriture) {
        auto precedente = attendre();
        if (ecriture == Ecriture::Differee && !precedente) return precedente;
        const auto& historique = contexte.historique;
        // Appended to since the last save, or changed otherwise (then every part goes).
        const bool remplace =
            archives_.couverts > historique.size() ||
            (archives_.couverts > 0 && (!archives_.dernier || historique[archives_.couverts - 1] != *archives_.dernier));
        const std::size_t debut = remplace ? 0 : archives_.couverts;
        // Read now, as the state stands: the space goes on changing once this returns.
        std::string client = perso::client::serialiser_client(contexte.client);
        // A replaced history is saved at once: it is rare, and the whole history need not be copied.
        if (ecriture == Ecriture::Immediate || remplace) {
            auto fait = enregistrer_avec_tranches(
                dossier_, *coffre_, {client, contexte.curseurs, std::span(historique).subspan(debut), debut}, remplace, archives_,
                historique_max_);
            crypto::effacer(client);
            return fait;
        }
        auto tache = std::make_shared<std::packaged_task<commun::Resultat<void>()>>(
            [this, client = std::move(client), curseurs = contexte.curseurs,
             messages = std::vector(historique.begin() + static_cast<std::ptrdiff_t>(debut), historique.end()),
             debut]() mutable {
                auto fait = enregistrer_avec_tranches(dossier_, *coffre_, {client, curseurs, messages, debut}, false, archives_,
                                                      historique_max_);
                crypto::effacer(client);
                return fait;
            });
        resultat_ = tache->get_future();
        try {
            fil_ = std::thread([tache] { (*tache)(); });
        } catch (const std::system_error&) {
            // No thread to be had: saved here and now.
            (*tache)();
            return attendre();
        }
        return {};
    }

private:
    // The outcome of the deferred save, once it is over; none under way: a success.
    commun::Resultat<void> attendre() {
        if (fil_.joinable()) fil_.join();
        if (!resultat_.valid()) return {};
        return resultat_.get();
    }

    const std::filesystem::path dossier_;
    const std::shared_ptr<coffre::coffre::Coffre> coffre_;
    Archives archives_;  // read and written by the save under way only
    const std::size_t historique_max_;
    std::future<commun::Resultat<void>> resultat_;
    std::thread fil_;
};

// The parts a local part names, read back in order. A part that does not open or read is set
// aside and its messages are missing from the history; the rest of the space still opens. A part
// the system could not read this time stays named, its messages missing until a later loading.
std::pair<Archives, std::vector<MessageLocal>> lire_tranches(const std::filesystem::path& dossier,
                                                              const perso::json_secret::Json& liste) {
    Archives archives;
    std::vector<MessageLocal> messages;
    if (!liste.is_array()) return {};
    for (const auto& entree : liste) {
        if (!entree.is_object()) continue;
        const auto lu_fichier = entree.find("fichier");
        const auto lu_nombre = entree.find("messages");
        auto cle = lire_cle(entree, "cle");
        if (lu_fichier == entree.end() || !lu_fichier->is_string() || lu_nombre == entree.end() ||
            !lu_nombre->is_number_unsigned() || !cle)
            continue;
        const std::string nom = texte(*lu_fichier);
        const auto nombre = lu_nombre->template get<std::uint64_t>();
        if (!nom_de_tranche(nom)) continue;
        const std::filesystem::path chemin = dossier / nom;
        const auto lu = fl::lire_fichier_stocke(chemin, TAILLE_MAX_FICHIER);
        if (lu.etat == fl::EtatLecture::Absent) continue;
        if (lu.etat == fl::EtatLecture::NonLisible) {
            // A read that failed this time: the part stays named, and is read again at the next
            // loading, rather than lost for a passing fault.
            archives.tranches.push_back({nom, std::move(*cle), nombre, 0});
            continue;
        }
        auto clair = fl::dechiffrer_local(cle->vue(), crypto::octets_de(lu.octets));
        std::optional<std::vector<MessageLocal>> lus;
        if (clair) {
            const std::string_view texte(reinterpret_cast<const char*>(clair->data()), clair->size());
            if (auto json = commun::json::analyser_borne(texte)) lus = lire_messages_locaux(*json);
            crypto::effacer(*clair);
        }
        if (!lus || lus->size() != nombre) {
            fl::mettre_de_cote(chemin);
            continue;
        }
        archives.tranches.push_back({nom, std::move(*cle), lus->size(), taille_messages(*lus)});
        messages.insert(messages.end(), std::make_move_iterator(lus->begin()), std::make_move_iterator(lus->end()));
    }
    archives.couverts = messages.size();
    if (!messages.empty()) archives.dernier = messages.back();
    return {std::move(archives), std::move(messages)};
}

// The parts of the folder that `garder` does not name, and the temporary files of parts cut short;
// without `garder`, every file of the parts (set-aside copies included). A failure stops with the system's text.
commun::Resultat<void> retirer_tranches(const std::filesystem::path& dossier, const Archives* garder) {
    std::error_code code;
    std::vector<std::filesystem::path> a_retirer;
    for (auto it = std::filesystem::directory_iterator(dossier, code); !code && it != std::filesystem::directory_iterator();
         it.increment(code)) {
        const std::string nom = it->path().filename().string();
        if (!nom.starts_with(PREFIXE_TRANCHE)) continue;
        if (garder && ((!nom_de_tranche(nom) && !temporaire_de_tranche(nom)) || std::any_of(garder->tranches.begin(), garder->tranches.end(),
                                                           [&](const Tranche& t) { return t.fichier == nom; })))
            continue;
        a_retirer.push_back(it->path());
    }
    for (const auto& chemin : a_retirer)
        if (!std::filesystem::remove(chemin, code) && code)
            return commun::erreur(fmt::format("état e2e : {}", fl::texte_systeme(code.value())));
    return {};
}

void installer_rappel(EtatE2e& etat, ContexteAppareil& contexte, Archives archives,
                      std::size_t historique_max = HISTORIQUE_MAX_OCTETS) {
    contexte.sauvegarde = [enregistreur = std::make_shared<Enregistreur>(etat.dossier, etat.coffre, std::move(archives),
                                                                         historique_max)](
                              const ContexteAppareil& c, Ecriture ecriture) {
        return enregistreur->enregistrer(c, ecriture);
    };
    // What the device layer gives up for good (a message skipped, a conversation blocked) goes to
    // the program's journal; its lines name conversations and ranks, never a secret.
    contexte.journal = [](const std::string& ligne) { commun::journaliseur::journal_avert(CIBLE, "{}", ligne); };
}

}  // namespace

std::string serialiser_persiste(const ContexteAppareil& contexte, std::size_t historique_max) {
    // The newest messages that fit: large messages (each kept twice, as text and in its proof)
    // must never make the file one that cannot be read back.
    const std::span<const MessageLocal> historique(contexte.historique);
    std::string client = perso::client::serialiser_client(contexte.client);
    std::string texte =
        serialiser_etat(client, contexte.curseurs, historique.last(derniers_qui_tiennent(historique, historique_max)), {});
    crypto::effacer(client);
    return texte;
}

namespace {

// etat.bin's plaintext, read into JSON that wipes itself: it holds the client's record and the
// keys of the history's parts.
perso::erreurs::ResultatPerso<perso::json_secret::Json> lire_clair(std::string_view clair) {
    auto lu = perso::json_secret::lire(clair);
    if (!lu) return commun::erreur(perso::erreurs::ErreurPerso{perso::erreurs::FormatInvalide{"état"}});
    return std::move(*lu);
}

perso::erreurs::ResultatPerso<ContexteAppareil> restaurer_depuis(const perso::json_secret::Json& etat,
                                                                 perso::appareil::TransportE2e transport) {
    std::string_view client_b64;
    if (etat.is_object())
        if (auto c = etat.find("client"); c != etat.end() && c->is_string())
            client_b64 = c->get_ref<const perso::json_secret::Chaine&>();
    auto octets = perso::encodage::decoder_base64_url(client_b64);
    if (!octets) return commun::erreur(std::move(octets).erreur());
    auto client = perso::client::restaurer_client(
        std::string_view(reinterpret_cast<const char*>(octets->data()), octets->size()));
    crypto::effacer(*octets);
    if (!client) return commun::erreur(std::move(client).erreur());

    ContexteAppareil contexte;
    contexte.client = std::move(client).valeur();
    contexte.transport = std::move(transport);
    if (etat.is_object())
        if (auto local = etat.find("local"); local != etat.end())
            if (auto lu = lire_local(*local)) {
                contexte.curseurs = std::move(lu->first);
                contexte.historique = std::move(lu->second);
            }
    perso::appareil::tenir_fermetures(contexte);
    return contexte;
}

}  // namespace

perso::erreurs::ResultatPerso<ContexteAppareil> restaurer_etat_e2e(std::string_view clair,
                                                                   perso::appareil::TransportE2e transport) {
    auto etat = lire_clair(clair);
    if (!etat) return commun::erreur(std::move(etat).erreur());
    return restaurer_depuis(*etat, std::move(transport));
}

perso::erreurs::ResultatPerso<ContexteAppareil> restaurer_espace_e2e(EtatE2e& etat, std::string_view clair,
                                                                     perso::appareil::TransportE2e transport) {
    auto lu = lire_clair(clair);
    if (!lu) return commun::erreur(std::move(lu).erreur());
    auto contexte = restaurer_depuis(*lu, std::move(transport));
    if (!contexte) return contexte;
    Archives archives;
    if (lu->is_object()) {
        // The parts count only with the local part that names them, read as a whole.
        if (auto local = lu->find("local"); local != lu->end() && local->is_object() && lire_local(*local))
            if (auto liste = local->find("tranches"); liste != local->end()) {
                auto [lues, anciens] = lire_tranches(etat.dossier, *liste);
                archives = std::move(lues);
                anciens.insert(anciens.end(), std::make_move_iterator(contexte->historique.begin()),
                               std::make_move_iterator(contexte->historique.end()));
                contexte->historique = std::move(anciens);
            }
    }
    // Left by a save that stopped before etat.bin named them: no file on disk needs them.
    (void)retirer_tranches(etat.dossier, &archives);
    installer_rappel(etat, *contexte, std::move(archives));
    return contexte;
}

void installer_rappel_sauvegarde(EtatE2e& etat, ContexteAppareil& contexte, std::size_t historique_max) {
    installer_rappel(etat, contexte, {}, historique_max);
}

commun::Resultat<void> enregistrer_etat_e2e(EtatE2e& etat, const ContexteAppareil& contexte) {
    // Through the context's hook when it has one: it knows which parts of the history are sealed.
    if (contexte.sauvegarde) return contexte.sauvegarde(contexte, Ecriture::Immediate);
    return Enregistreur(etat.dossier, etat.coffre, {}).enregistrer(contexte, Ecriture::Immediate);
}

commun::Resultat<void> installer_etat_e2e(EtatE2e& etat, std::uint64_t generation, ContexteAppareil contexte,
                                          const std::optional<std::string>& session) {
    std::lock_guard liaison(etat.verrou_liaison);
    std::lock_guard verrou(etat.verrou_etat);
    if (auto meme = verifier_generation(etat, generation); !meme) return meme;
    perso::appareil::tenir_fermetures(contexte);
    if (auto sauve = enregistrer_etat_e2e(etat, contexte); !sauve) return sauve;
    if (auto ecrit = ecrire_session(etat, session); !ecrit) return ecrit;
    etat.espace = EspaceOuvert{std::move(contexte), std::nullopt, {}};
    etat.attente.reset();
    return {};
}

commun::Resultat<void> enregistrer_attente_e2e(EtatE2e& etat, std::uint64_t generation, ClientPerso client,
                                               std::string demande, const std::optional<std::string>& session) {
    std::lock_guard liaison(etat.verrou_liaison);
    if (auto meme = verifier_generation(etat, generation); !meme) return meme;
    std::string serialise = perso::client::serialiser_client(client);
    JsonOrdonne attente = JsonOrdonne::object();
    attente.emplace("client", perso::encodage::encoder_base64_url(std::string_view(serialise)));
    attente.emplace("demande", demande);
    crypto::effacer(serialise);
    std::string clair = attente.dump();
    crypto::effacer(attente["client"].get_ref<std::string&>());
    auto ecrit = ecrire_fichier_e2e(etat.dossier, *etat.coffre, clair, ATTENTE_BIN);
    crypto::effacer(clair);
    if (!ecrit) return ecrit;
    if (auto session_ecrite = ecrire_session(etat, session); !session_ecrite) return session_ecrite;
    etat.attente = AttenteLiaison{std::move(client), std::move(demande)};
    return {};
}

commun::Resultat<void> charger_contexte_e2e(EtatE2e& etat) {
    auto clair = lire_etat_e2e(etat);
    if (!clair) return commun::erreur(std::move(clair).erreur());
    auto transport = transport::ouvrir_transport_e2e(*etat.coffre);
    if (!transport) {
        crypto::effacer(*clair);
        return commun::erreur(std::move(transport).erreur());
    }
    auto contexte = restaurer_espace_e2e(etat, *clair, std::move(transport).valeur());
    crypto::effacer(*clair);
    if (!contexte) return commun::erreur(perso::erreurs::formater_erreur_perso(contexte.erreur()));
    etat.espace = EspaceOuvert{std::move(contexte).valeur(), std::nullopt, {}};
    return {};
}

commun::Resultat<void> e2e_effacer_local(EtatE2e& etat) {
    std::lock_guard liaison(etat.verrou_liaison);
    std::lock_guard verrou(etat.verrou_etat);
    etat.espace.reset();
    etat.attente.reset();
    ++etat.generation;
    for (std::string_view nom : {ETAT_BIN, ATTENTE_BIN})
        if (auto retire = retirer_fichier(etat.dossier / std::string(nom)); !retire) return retire;
    if (auto retire = retirer_tranches(etat.dossier, nullptr); !retire) return retire;
    if (auto efface = etat.coffre->effacer(coffre::coffre::entrees::CLE_E2E); !efface) return efface;
    return etat.coffre->effacer(coffre::coffre::entrees::SESSION_E2E);
}

}  // namespace quorlin::e2e::etat
