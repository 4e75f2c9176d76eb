/*
 * Keeps the names behind phone numbers and guards the links that go with them.
 * rechercher_noms_contacts asks the office service about each number, and a name found passes
 * through retenir_nom_appelant into the encrypted cache, then into the call history. Links are
 * held to the office's own site before use, either by a list of origins or by the paired origin
 * alone. The end of the file wipes local call data and drops the pairing. The cache, the pairing
 * and the main state have separate locks, taken one after the other here, and files are saved from
 * what memory holds at that moment.
 */
#include "coeur/noms.hpp"

#include "coeur/actions.hpp"
#include "coeur/appel.hpp"
#include "coeur/cabinet.hpp"
#include "coeur/etat_interface.hpp"
#include "coeur/historique.hpp"
#include "coeur/numero.hpp"
#include "coeur/sauvegardes.hpp"
#include "coffre/coffre.hpp"
#include "coffre/fichier_local.hpp"
#include "commun/base64.hpp"
#include "commun/crypto.hpp"
#include "commun/journaliseur.hpp"
#include "commun/temps.hpp"
#include "commun/texte.hpp"
#include "commun/url.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quorlin::coeur::noms {
namespace {

constexpr std::string_view CIBLE = "quorlin_ruziz_lib::coeur";

namespace json = commun::json;
namespace url = commun::url;
using commun::texte::rogner;

// Encrypts a stored text with the file's key and replaces the file; the text is wiped after.
commun::Resultat<void> sceller_et_ecrire(const FichierChiffre& fichier, std::string texte) {
    // Encryption has to come before the wipe, which destroys its input. The text is taken by
    // value, so a caller's temporary is moved in and no second plain copy is left with the caller.
    const auto blob = coffre::fichier_local::chiffrer_local(fichier.cle.vue(), commun::crypto::octets_de(texte));
    commun::crypto::effacer(texte);
    return coffre::fichier_local::ecrire_fichier_atomique(fichier.chemin, blob);
}

// The entry seen longest ago goes.
void evincer_plus_ancien(CacheNoms& cache) {
    auto plus_ancien = std::min_element(cache.entrees.begin(), cache.entrees.end(),
                                        [](const auto& a, const auto& b) { return a.second.vu < b.second.vu; });
    // An empty cache gives end(), which must not be erased. When several entries share the oldest
    // time, the first in the container's order goes.
    if (plus_ancien != cache.entrees.end()) cache.entrees.erase(plus_ancien);
}

std::string indicatif_reglages(Coeur& coeur) {
    std::lock_guard verrou(coeur.verrou);
    return coeur.etat.reglages.indicatif;
}

// A call rings: the lookup gives way to the ringing call's own.
bool appel_en_sonnerie(Coeur& coeur) {
    std::lock_guard verrou(coeur.verrou);
    const auto vues = etat_interface::vues_appels(coeur.etat.appels, commun::temps::maintenant());
    return std::any_of(vues.begin(), vues.end(), [](const auto& v) { return v.phase == appel::PhaseAppel::Sonne; });
}

// A path on the site ("/x", and "/" alone; never "//x" nor "/\\x", which name another host).
bool chemin_du_site(std::string_view lien) {
    return lien.starts_with('/') && !lien.starts_with("//") && !lien.starts_with("/\\");
}

// A host written as a name, not as an address: neither an IPv6 literal nor a last label that
// reads as a number (which makes an IPv4 address).
bool est_nom_de_domaine(std::string_view hote) {
    if (hote.empty() || hote.starts_with('[')) return false;
    const auto derniere = hote.substr(hote.rfind('.') == std::string_view::npos ? 0 : hote.rfind('.') + 1);
    return !derniere.empty() && !derniere.starts_with("0x") &&
           !std::ranges::all_of(derniere, [](char c) { return c >= '0' && c <= '9'; });
}

// Whether the office service at `origine` vouches for `adresse`: the same origin (scheme, host
// and port), or an https address without a port of its own whose host is the origin's base
// domain (its host without a leading "www.") or a sub-domain of it.
bool origine_accepte(const url::Url& adresse, const url::Url& origine) {
    // Tested first so that an origin on plain http, on a port or on a bare address still accepts
    // its own links; the wider domain rule below excludes those.
    if (url::origine(adresse) == url::origine(origine)) return true;
    if (adresse.schema != "https" || adresse.port || !est_nom_de_domaine(origine.hote)) return false;
    std::string_view base = origine.hote;
    if (base.starts_with("www.") && base.substr(4).find('.') != std::string_view::npos) base.remove_prefix(4);
    // A single-label origin such as "localhost" has no sub-domains to vouch for; only its exact
    // origin passes.
    if (base.find('.') == std::string_view::npos) return false;
    const std::string_view hote = adresse.hote;
    // The dot before the base is what makes a sub-domain: with "cabinet.fr", "fiche.cabinet.fr"
    // passes, while "moncabinet.fr" has an "n" there and fails. The size test keeps the index from
    // wrapping below zero.
    return hote == base || (hote.size() > base.size() && hote.ends_with(base) && hote[hote.size() - base.size() - 1] == '.');
}

// Gives the trimmed link in absolute form when at least one origin vouches for it, else nothing. A
// bare path is completed with the first origin, so the order of the list matters.
std::optional<std::string> lien_sur_origines(std::string_view lien_brut, std::span<const std::string> origines) {
    if (origines.empty()) return std::nullopt;
    std::string lien(rogner(lien_brut));
    if (chemin_du_site(lien)) {
        const auto base = url::analyser_url(origines.front());
        if (!base) return std::nullopt;
        lien = url::origine(*base) + lien;
    }
    // Measured after completion, so the limit covers the origin added to a bare path.
    if (lien.size() > LIEN_MAX) return std::nullopt;
    const auto adresse = url::analyser_url(lien);
    if (!adresse || !adresse->utilisateur.empty() || adresse->hote.empty()) return std::nullopt;
    for (const auto& texte_origine : origines)
        if (const auto origine = url::analyser_url(texte_origine); origine && origine_accepte(*adresse, *origine))
            return lien;
    return std::nullopt;
}

}  // namespace

// ---- The cache ----

std::int64_t secondes_unix(Coeur& coeur) {
    const auto ms = coeur.horloge ? coeur.horloge->horodatage_ms()
                                  : std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count();
    // Rounds down on both sides of zero, where plain division would round towards it: -1 ms gives
    // -(1000 / 1000) = -1 and -1001 ms gives -(2000 / 1000) = -2.
    return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

// Works on a cache the caller has locked. True only when a name or a link changed; a newer
// sighting time alone answers false, so the caller does not rewrite the file for it.
bool noter_nom(CacheNoms& cache, std::string_view numero, std::string_view nom_brut,
               const std::optional<std::string>& fiche, std::int64_t maintenant) {
    bool change = false;
    const auto nom = rogner(nom_brut);
    if (!numero.empty() && !nom.empty()) {
        const std::string cle(numero);
        auto existante = cache.entrees.find(cle);
        if (existante == cache.entrees.end() || existante->second.nom != nom) change = true;
        std::optional<std::string> fiche_gardee;
        // The entry is replaced whole below, so its link is carried over first; a name arriving
        // without a link must not lose the known one.
        if (existante != cache.entrees.end()) fiche_gardee = existante->second.fiche;
        cache.entrees[cle] = coeur::EntreeNom{std::string(nom), maintenant, std::move(fiche_gardee)};
        if (cache.entrees.size() > NOMS_MAX) evincer_plus_ancien(cache);
    }
    if (fiche) {
        // Looked up afresh, because the insertion and eviction above may have changed the map. A
        // link without a name only attaches to a number already cached, and a blank link leaves
        // the old one in place.
        auto entree = cache.entrees.find(std::string(numero));
        if (entree != cache.entrees.end() && !rogner(*fiche).empty() && entree->second.fiche != fiche) {
            entree->second.fiche = *fiche;
            change = true;
        }
    }
    return change;
}

// Answers whether the history was completed, not whether the cache changed. It does not publish,
// which is left to the caller.
bool retenir_nom_appelant(Coeur& coeur, std::string_view numero, std::string_view nom,
                          const std::optional<std::string>& fiche) {
    const auto maintenant = secondes_unix(coeur);
    CacheNoms copie;
    bool cache_change = false;
    {
        std::lock_guard verrou(coeur.cache_noms.verrou);
        cache_change = noter_nom(coeur.cache_noms.valeur, numero, nom, fiche, maintenant);
        // The copy lets the history be completed under the main lock without holding the cache's
        // lock at the same time.
        copie = coeur.cache_noms.valeur;
    }
    if (cache_change) (void)sauvegardes::sauvegarder_cache_noms(coeur);
    {
        std::lock_guard verrou(coeur.verrou);
        auto& etat = coeur.etat;
        // Tried even when the cache did not change, since a newer history line may still lack a
        // name known for some time.
        if (!actions::completer_noms_historique(copie, etat.historique, etat.reglages.indicatif)) return false;
        ++etat.revision_historique;
    }
    (void)sauvegardes::sauvegarder_historique(coeur);
    return true;
}

std::string serialiser_cache_noms(const CacheNoms& cache) {
    json::Valeur entrees = json::Valeur::object();
    for (const auto& [numero, entree] : cache.entrees) entrees[numero] = json::valeur(entree);
    json::Valeur document = json::Valeur::object();
    document["entrees"] = std::move(entrees);
    return json::ecrire(document);
}

commun::Resultat<void> ecrire_cache_noms(const FichierChiffre& fichier, const CacheNoms& cache) {
    return sceller_et_ecrire(fichier, serialiser_cache_noms(cache));
}

// ---- Names and links from the office service ----

std::optional<std::string> nom_complet(const std::optional<std::string>& prenom, const std::optional<std::string>& nom) {
    // Blank or missing parts add no stray space: " A " and "B" give "A B", and a blank first name
    // with "B" gives "B".
    std::string sortie;
    for (const auto* partie : {&prenom, &nom}) {
        if (!*partie) continue;
        const auto rogne = rogner(**partie);
        if (rogne.empty()) continue;
        if (!sortie.empty()) sortie += ' ';
        sortie += rogne;
    }
    if (sortie.empty()) return std::nullopt;
    return sortie;
}

std::optional<std::string> lien_fiche_autorise(std::string_view lien, std::span<const std::string> origines) {
    auto garde = lien_sur_origines(lien, origines);
    // The log records the refusal without the link itself.
    if (!garde) commun::journaliseur::journal_info(CIBLE, "velmorand : lien hors du site du cabinet écarté");
    return garde;
}

std::string adresse_sur_origine(std::string_view origine, std::string_view lien) {
    if (chemin_du_site(lien)) return std::string(origine).append(lien);
    if (lien == origine || (lien.starts_with(origine) && lien.substr(origine.size()).starts_with('/')))
        return std::string(lien);
    commun::journaliseur::journal_info(CIBLE, "velmorand : lien hors du site du cabinet écarté");
    return std::string(origine) + "/admin";
}

std::string empreinte_appairage(const ClientVelmorand& acces) {
    // The line break keeps the two fields apart: without it, "ab" with "c" and "a" with "bc" would
    // hash alike. The 16 hex digits kept are the first 8 bytes of the hash.
    const std::string texte = acces.origine + '\n' + acces.identifiant;
    return commun::base64::encoder_hex(commun::crypto::sha256(commun::crypto::octets_de(texte))).substr(0, 16);
}

std::optional<std::string> empreinte_appairage(Coeur& coeur) {
    std::lock_guard verrou(coeur.client_velmorand.verrou);
    if (!coeur.client_velmorand.valeur) return std::nullopt;
    return empreinte_appairage(**coeur.client_velmorand.valeur);
}

bool meme_appairage(const std::optional<std::string>& appairage, const ClientVelmorand& acces) {
    // Data with no recorded fingerprint is accepted under whatever pairing is current.
    return !appairage || *appairage == empreinte_appairage(acces);
}

ResultatContact chercher_contact_velmorand(Coeur& coeur, std::string_view numero) {
    std::shared_ptr<coeur::ClientVelmorand> client;
    {
        std::lock_guard verrou(coeur.client_velmorand.verrou);
        // Sharing ownership lets the request run without the lock, and keeps the client alive if
        // the pairing is forgotten meanwhile.
        if (coeur.client_velmorand.valeur) client = *coeur.client_velmorand.valeur;
    }
    const auto& service = coeur.demarrage.cabinet;
    if (!client || !service) return {};
    const auto indicatif = indicatif_reglages(coeur);
    // A number that cannot be normalised is sent as it came.
    const std::string n = numero::normaliser_numero(numero, indicatif).value_or(std::string(numero));
    auto contact = service->demander_contact(*client, n, std::nullopt);
    // A failed request still gives a page to open for this number. The number is encoded because a
    // bare "+" in a query can be read as a space.
    if (!contact)
        return {StatutContact::Indisponible, std::nullopt,
                fmt::format("{}/admin/appel-entrant?num={}", client->origine, url::encoder_composant_url(n))};
    ResultatContact resultat;
    const auto& statut = contact->statut;
    // An unrecognised status word counts as unavailable, not as an unknown contact.
    resultat.statut = statut == "CONNU"       ? StatutContact::Connu
                      : statut == "PLUSIEURS" ? StatutContact::Plusieurs
                      : statut == "INCONNU"   ? StatutContact::Inconnu
                                              : StatutContact::Indisponible;
    resultat.nom = std::move(contact->nom);
    if (contact->url) resultat.url = adresse_sur_origine(client->origine, *contact->url);
    return resultat;
}

void rechercher_noms_contacts(const std::shared_ptr<Coeur>& coeur, std::vector<std::string> numeros) {
    // The flag is cleared on every way out: left set, no lookup would ever start again.
    struct Liberation {
        Coeur& coeur;
        ~Liberation() { coeur.recherche_noms_en_cours.store(false); }
    };
    bool garde = false;
    {
        // This block ends before the publication below, so the flag is already down when the page
        // gets the new state.
        Liberation liberation{*coeur};
        for (const auto& numero : numeros) {
            // Checked before each number: a request under way is not cut short, and the numbers
            // left over are not marked as looked up.
            if (appel_en_sonnerie(*coeur)) break;
            {
                std::lock_guard verrou(coeur->noms_recherches_le.verrou);
                // Noted before the request, so a number that fails or has no contact counts as
                // tried too.
                coeur->noms_recherches_le.valeur[numero] = secondes_unix(*coeur);
            }
            auto contact = chercher_contact_velmorand(*coeur, numero);
            if (contact.statut != StatutContact::Connu || !contact.nom) continue;
            const auto nom = rogner(*contact.nom);
            if (nom.empty()) continue;
            // The name is filed under the number as given, not under the normalised form sent to
            // the service.
            retenir_nom_appelant(*coeur, numero, nom, contact.url);
            garde = true;
        }
    }
    if (!garde) return;
    {
        std::lock_guard verrou(coeur->verrou);
        ++coeur->etat.revision_historique;
    }
    etat_interface::publier_etat(*coeur);
}

// ---- Local call data ----

std::string serialiser_notes(const std::vector<NoteLocale>& notes) { return json::ecrire(notes); }

// Takes no lock itself; effacer_historique_local holds verrou_notes around it.
commun::Resultat<void> ecrire_notes(const FichierChiffre& fichier, const std::vector<NoteLocale>& notes) {
    return sceller_et_ecrire(fichier, serialiser_notes(notes));
}

// Memory is emptied first, because the saves that follow write what memory holds; saving earlier
// would put the old data back on disk.
commun::Resultat<void> effacer_historique_local(Coeur& coeur) {
    {
        std::lock_guard verrou(coeur.verrou);
        coeur.etat.historique.clear();
        ++coeur.etat.revision_historique;
    }
    {
        std::lock_guard verrou(coeur.cache_noms.verrou);
        coeur.cache_noms.valeur = CacheNoms{};
    }
    // Every file is emptied even when one fails; the first failure is the answer, since the data
    // it still holds would come back at the next start.
    auto historique = sauvegardes::sauvegarder_historique(coeur);
    commun::Resultat<void> notes;
    {
        std::lock_guard verrou(coeur.verrou_notes);
        notes = ecrire_notes(coeur.fichier_notes, {});
    }
    auto cache = sauvegardes::sauvegarder_cache_noms(coeur);
    // The unreadable copies set aside at some start hold the same data.
    commun::Resultat<void> copies;
    // Keeps the first failure only, while still trying the remaining files.
    for (const auto* fichier : {&coeur.fichier_historique, &coeur.fichier_notes, &coeur.fichier_noms})
        if (auto efface = coffre::fichier_local::effacer_copies_de_cote(fichier->chemin); !efface && copies)
            copies = std::move(efface);
    etat_interface::publier_etat(coeur);
    if (!historique) return historique;
    if (!notes) return notes;
    if (!cache) return cache;
    return copies;
}

commun::Resultat<void> oublier_appairage_velmorand(Coeur& coeur) {
    // The vault goes first: if it refuses, nothing in memory has changed and the pairing stays
    // whole.
    if (auto efface = coeur.coffre->effacer(coffre::coffre::entrees::VELMORAND_POSTE); !efface)
        return commun::erreur(std::move(efface).erreur());
    {
        std::lock_guard verrou(coeur.client_velmorand.verrou);
        // Drops only the core's share of the client; a lookup already under way finishes with its
        // own.
        coeur.client_velmorand.valeur.reset();
    }
    {
        std::lock_guard verrou(coeur.verrou);
        auto& etat = coeur.etat;
        etat.velmorand = {};
        etat.velmorand_evenements_envoyes = 0;
        etat.velmorand_echecs = 0;
        etat.velmorand_appaire = false;
        etat.velmorand_actif = false;
        etat.velmorand_enregistrement_accepte = false;
        etat.velmorand_en_ligne = false;
        etat.file_evenements.clear();
    }
    // The emptied queue is told to the caller when the file could not take it: the events would
    // come back at the next start.
    auto sauve = sauvegardes::sauvegarder_file(coeur);
    etat_interface::publier_etat(coeur);
    return sauve;
}

}  // namespace quorlin::coeur::noms
