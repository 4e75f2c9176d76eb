#pragma once
// Caller names and local call data. The phone remembers, per number, the name and the client-card
// link the office service gave for it (noms.qrp), so that later calls, the history and the page
// show a name at once without asking the service again. Also here: the contact lookup by number
// and the rules that keep the service's links on its own site, the background lookup of names the
// page asks about, the locally kept call notes (notes.qrp), the wipe of the local call data and
// forgetting the office-service pairing.
//
// Locks: `cache_noms` is released before the main lock is taken; the main lock and
// `noms_recherches_le` are taken one after the other, never nested; `client_velmorand` alone.

#include "coeur/coeur.hpp"
#include "commun/json.hpp"
#include "commun/resultat.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace quorlin::coeur::noms {

using commun::json::champ;
using coeur::CacheNoms;
using coeur::Coeur;
using coeur::FichierChiffre;
using coeur::ClientVelmorand;

// Most names kept; beyond it the entry seen longest ago goes.
inline constexpr std::size_t NOMS_MAX = 5000;
// A number is asked of the office service at most once in this many seconds.
inline constexpr std::int64_t INTERVALLE_RECHERCHE_S = 21600;
// Longest card link kept, in bytes.
inline constexpr std::size_t LIEN_MAX = 2048;

// A call note kept on the station when it could not be sent (notes.qrp).
struct NoteLocale {
    std::string idAppel;
    std::optional<std::string> numero;
    std::string texte;
    std::string creeLe;  // RFC 3339
    // The note's id when it is sent again, kept so that the service sees one note however often
    // it is retried; none in older files.
    std::optional<std::string> idNote;
    // Not to be sent again: the service refused the note itself rather than failing to take it,
    // or the note was written under another pairing than the one now in place. It stays here.
    bool refusee = false;
    // The pairing the note was written under (`empreinte_appairage`); none when the station was
    // not paired then, and in older files: such a note is never sent.
    std::optional<std::string> appairage{};
    bool operator==(const NoteLocale&) const = default;
};
inline constexpr auto champs(const NoteLocale*) {
    using R = NoteLocale;
    return std::tuple{champ("idAppel", &R::idAppel).requis(), champ("numero", &R::numero),
                      champ("texte", &R::texte).requis(), champ("creeLe", &R::creeLe).requis(),
                      champ("idNote", &R::idNote).omis_si_vide(),
                      champ("refusee", &R::refusee).manquant(false).omis_si_vide(),
                      champ("appairage", &R::appairage).omis_si_vide()};
}
inline constexpr commun::json::OptionsRecord options_record(const NoteLocale*) {
    return {.nom = "NoteLocale", .tableau = commun::json::FormeTableau::acceptee};
}

enum class StatutContact : std::uint8_t { Connu, Plusieurs, Inconnu, Indisponible };
inline constexpr auto noms(const StatutContact*) {
    return std::array{"CONNU", "PLUSIEURS", "INCONNU", "INDISPONIBLE"};
}

// The answer of a contact lookup, as the page's command "contact" writes it.
struct ResultatContact {
    StatutContact statut = StatutContact::Indisponible;
    std::optional<std::string> nom;
    std::optional<std::string> url;
    bool operator==(const ResultatContact&) const = default;
};
inline constexpr auto champs(const ResultatContact*) {
    using R = ResultatContact;
    return std::tuple{champ("statut", &R::statut), champ("nom", &R::nom), champ("url", &R::url)};
}
inline constexpr commun::json::OptionsRecord options_record(const ResultatContact*) {
    return {.nom = "ResultatContact"};
}

// ---- The cache ----

// The cache's change for one confirmed name (`maintenant` in Unix seconds): a usable name
// refreshes or replaces the number's entry (keeping its link) and evicts the entry seen longest
// ago beyond NOMS_MAX; a link, trimmed and not empty, replaces a different one of an existing
// entry. True when the stored file must be rewritten: a new or different name, or a new link; the
// same name again only refreshes `vu`.
bool noter_nom(CacheNoms& cache, std::string_view numero, std::string_view nom,
               const std::optional<std::string>& fiche, std::int64_t maintenant);

// The core clock's time in whole Unix seconds (rounded down), as the names cache and the lookup
// pacing count it.
std::int64_t secondes_unix(Coeur& coeur);

// Records a name for a number (normalised by the caller), rewrites noms.qrp when the cache
// changed, then completes the history from the cache and saves it when a line changed. True when
// the history changed.
bool retenir_nom_appelant(Coeur& coeur, std::string_view numero, std::string_view nom,
                          const std::optional<std::string>& fiche);

// {"entrees": {numero: {"nom", "vu", "fiche"?}}}
std::string serialiser_cache_noms(const CacheNoms& cache);
// Encrypts and replaces noms.qrp; the failing step's text.
commun::Resultat<void> ecrire_cache_noms(const FichierChiffre& fichier, const CacheNoms& cache);

// ---- Names and links from the office service ----

// First name then last name, each trimmed, the empty ones left out, joined by one space.
std::optional<std::string> nom_complet(const std::optional<std::string>& prenom, const std::optional<std::string>& nom);

// The one rule for the links the office service sends (cards, exchanges, contacts): the link to
// keep, or none. A path ("/x", not "//x" nor "/\x") is resolved on the first origin; the link
// must then be an http or https address without user info, at most LIEN_MAX bytes, either on one
// of the origins (scheme, host and port) or, in https without a port of its own, on the base
// domain of an origin named by a domain name (its host without a leading "www.", holding a ".")
// or on a sub-domain of it. A link refused is logged, never quoted: it may carry a token.
std::optional<std::string> lien_fiche_autorise(std::string_view lien, std::span<const std::string> origines);

// Always an address on the paired office's own origin, whatever scheme the pairing accepted: a
// path of the site appended to it, a link already on it unchanged, anything else the origin's
// "/admin".
std::string adresse_sur_origine(std::string_view origine, std::string_view lien);

// A short fingerprint of a pairing (its origin and station identifier) that the queued events,
// recordings and kept notes keep, so that entries made under one pairing never go to another
// office; none when the station is not paired.
std::string empreinte_appairage(const ClientVelmorand& acces);
std::optional<std::string> empreinte_appairage(Coeur& coeur);
// Whether an entry stamped `appairage` may go out under `acces`: an unstamped entry (older
// files, recordings made while not paired) goes to the office paired now.
bool meme_appairage(const std::optional<std::string>& appairage, const ClientVelmorand& acces);

// Asks the paired office service for the contact of a number (put in international form).
// Never fails: not paired gives INDISPONIBLE without link; a failed request gives INDISPONIBLE
// with the service's incoming-call page for the number.
ResultatContact chercher_contact_velmorand(Coeur& coeur, std::string_view numero);

// The background lookup of names the page asked for (`recherche_noms_en_cours` already set by
// the caller): one number at a time, stopping as soon as a call rings; clears the flag at the
// end and, when a name was kept, raises the history revision and publishes.
void rechercher_noms_contacts(const std::shared_ptr<Coeur>& coeur, std::vector<std::string> numeros);

// ---- Local call data ----

// The JSON array of the notes, in list order.
std::string serialiser_notes(const std::vector<NoteLocale>& notes);
// Encrypts and replaces notes.qrp; the failing step's text.
commun::Resultat<void> ecrire_notes(const FichierChiffre& fichier, const std::vector<NoteLocale>& notes);

// Empties the history, the kept notes and the names cache, writes each emptied file and
// publishes; answers the first failed write's text (the other files are written all the same).
commun::Resultat<void> effacer_historique_local(Coeur& coeur);

// Deletes the stored pairing (a vault error is the answer and nothing else changes), drops the
// office-service client, clears the pairing's state and event queue, and publishes.
commun::Resultat<void> oublier_appairage_velmorand(Coeur& coeur);

}  // namespace quorlin::coeur::noms
