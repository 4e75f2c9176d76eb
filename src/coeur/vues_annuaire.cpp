/*
 * Turns the switchboard directory held in the state into the lists and station view the interface
 * shows, and overlays the presence feed on them. The work is split in two: a base that depends
 * only on the directory and the switchboard address, and a cheap pass that applies the feed's
 * reachability and status. `calculer_partie_annuaire` shares the base between snapshots and
 * assembles the members' JSON from prewritten pieces, while the two plain list functions build
 * their own base at each call. A finished part keeps enough of its inputs for `partie_a_jour` to
 * tell whether it still matches the state. The converters at the end read and write the member
 * list and the name table as JSON.
 */
#include "coeur/vues_annuaire.hpp"

#include "coeur/appel.hpp"
#include "commun/json_texte.hpp"
#include "commun/texte.hpp"

#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <unordered_map>

namespace quorlin::coeur::vues_annuaire {

namespace {

using standard::modeles::annuaire::AnnuairePostes;
using standard::modeles::annuaire::CabinetAnnuaire;

// The directory and the switchboard domain, when both exist: destinations and members are
// addressed on that domain and are meaningless without it.
struct Source {
    // Points into the state, so a `Source` must not outlive it or a change of its directory; the
    // domain is a copy.
    const AnnuairePostes* annuaire = nullptr;
    std::string domaine;
};

std::optional<Source> source_annuaire(const coeur::EtatCoeur& etat) {
    if (!etat.lien.annuaire || !etat.adresse_standard) return std::nullopt;
    auto domaine = appel::extraire_domaine_uri(*etat.adresse_standard);
    // An address from which no domain can be read is treated like a missing one: there is no
    // source, and the lists come out empty.
    if (!domaine) return std::nullopt;
    return Source{&*etat.lien.annuaire, std::move(*domaine)};
}

// The elements in name order: sorted stably by their lower-cased name, byte by byte.
template <class T>
std::vector<const T*> par_nom(const std::vector<T>& liste) {
    // Names are lower-cased once each instead of at every comparison, and indices are sorted so
    // that every key stays paired with its element. The returned pointers refer to `liste` and are
    // valid as long as it is unchanged.
    std::vector<std::string> cles;
    cles.reserve(liste.size());
    for (const auto& element : liste) cles.push_back(minuscules(element.nom));
    std::vector<std::size_t> ordre(liste.size());
    std::iota(ordre.begin(), ordre.end(), std::size_t{0});
    // Equal names keep the directory's order. Comparing bytes puts accented initials after plain
    // ones: "élodie" comes after "zoé", because its first byte is above the ASCII range.
    std::ranges::stable_sort(ordre, [&](std::size_t a, std::size_t b) { return cles[a] < cles[b]; });
    std::vector<const T*> tries;
    tries.reserve(liste.size());
    for (auto i : ordre) tries.push_back(&liste[i]);
    return tries;
}

std::string adresse_sur(std::string_view utilisateur, std::string_view domaine) {
    return "sip:" + std::string(utilisateur) + "@" + std::string(domaine);
}

// The station a "sip:" address names in the presence feed: its user part, up to any "@".
std::optional<std::string_view> poste_nomme(std::string_view numero) {
    if (!numero.starts_with("sip:")) return std::nullopt;
    const auto utilisateur = numero.substr(4);
    // The minimum covers an address without "@", where `find` returns a huge position:
    // "sip:12@pbx" and "sip:12" both give "12". A plain telephone number has no "sip:" prefix and
    // names no station.
    return utilisateur.substr(0, std::min(utilisateur.find('@'), utilisateur.size()));
}

std::string ton_par_etat(std::string_view etat) {
    if (etat == "en_appel") return "info";
    if (etat == "ne_pas_deranger") return "urgence";
    if (etat == "disponible") return "succes";
    if (etat == "hors_ligne") return "neutre";
    // States outside the four above, including ones the feed may add, get this tone.
    return "attention";
}

std::optional<coffre::reglages::StatutDestinataire> statut_de(const coeur::PresencePoste& poste) {
    const auto libelle = commun::texte::rogner(poste.libelleEtat);
    // The label decides whether there is a status at all: if it is blank once trimmed, a note or a
    // warning alone is not shown.
    if (libelle.empty()) return std::nullopt;
    return coffre::reglages::StatutDestinataire{.libelle = std::string(libelle),
                                                .ton = poste.statut.ton ? *poste.statut.ton : ton_par_etat(poste.etat),
                                                .note = poste.statut.note,
                                                .jusqua = poste.statut.jusqua,
                                                .avertissement = poste.statut.avertissement};
}

std::optional<std::string> joindre(const std::vector<std::string_view>& parties, std::string_view separateur) {
    // An empty list gives no text rather than an empty one, so the field is absent from the
    // destination.
    if (parties.empty()) return std::nullopt;
    std::string texte;
    for (auto partie : parties) {
        // The separator depends on text already written, so an empty first part leaves none in
        // front: "" and "Paris" give "Paris".
        if (!texte.empty()) texte.append(separateur);
        texte.append(partie);
    }
    return texte;
}

// The destinations as the directory alone gives them, before the presence feed's say.
std::vector<Destinataire> destinataires_de(const Source& source) {
    std::vector<Destinataire> destinataires;
    for (const auto& cabinet : source.annuaire->cabinets) {
        for (const auto* poste : par_nom(cabinet.postes)) {
            // Views into the station's own strings, used up by `joindre` before anything can
            // change them.
            std::vector<std::string_view> agences(poste->agences.begin(), poste->agences.end());
            destinataires.push_back(Destinataire{.nom = poste->nom,
                                                 .numero = adresse_sur(poste->cible, source.domaine),
                                                 .genre = coffre::reglages::GenreDestinataire::Poste,
                                                 .agence = joindre(agences, ", "),
                                                 .groupe = cabinet.cabinet,
                                                 .organisation = cabinet.organisation,
                                                 .transfertsSeulement = poste->transfertsSeulement,
                                                 .joignable = poste->joignable,
                                                 .statut = std::nullopt});
        }
    }
    for (const auto& contact : source.annuaire->contacts) {
        // Without a target there is no address to dial or transfer to, so the contact is left out
        // of the destinations.
        if (!contact.cible) continue;
        std::vector<std::string_view> parties;
        if (contact.fonction) parties.push_back(*contact.fonction);
        // Only the first number's label is shown beside the contact's function, for example
        // "Notaire · Mobile"; if both are missing, `agence` stays empty.
        if (!contact.numeros.empty() && !contact.numeros.front().libelle.empty())
            parties.push_back(contact.numeros.front().libelle);
        destinataires.push_back(Destinataire{.nom = contact.nom,
                                             .numero = adresse_sur(*contact.cible, source.domaine),
                                             .genre = coffre::reglages::GenreDestinataire::Contact,
                                             .agence = joindre(parties, " \u00B7 "),
                                             .groupe = contact.cabinet,
                                             .organisation = std::nullopt,
                                             .transfertsSeulement = false,
                                             .joignable = std::nullopt,
                                             .statut = std::nullopt});
    }
    return destinataires;
}

// The members as the directory alone gives them, before the presence feed's say.
std::vector<MembreVue> membres_de(const Source& source) {
    std::vector<MembreVue> membres;
    for (const auto& cabinet : source.annuaire->cabinets) {
        for (const auto* membre : par_nom(cabinet.membres)) {
            MembreVue vue{.id = membre->id,
                          .nom = membre->nom,
                          .cabinet = cabinet.cabinet,
                          .organisation = cabinet.organisation,
                          .numero = std::nullopt,
                          .joignable = membre->joignable};
            // A member without a station is still listed, without an address. The presence feed
            // cannot then reach that member, whose `joignable` stays as the directory gives it.
            if (membre->poste) vue.numero = adresse_sur(*membre->poste, source.domaine);
            membres.push_back(std::move(vue));
        }
    }
    return membres;
}

}  // namespace

// The part of a directory and a switchboard address that no presence changes, with what the
// presence feed is applied through: each station the destinations and members name, numbered
// once, so that a poll looks each station of the feed up once instead of looking the feed up for
// every destination and member. Each member's JSON text ends with its "joignable" value, the only
// one the feed changes: the text before it is written once here (for the snapshot's part only),
// and each poll only appends the values.
struct BaseAnnuaire {
    // These two are the inputs the base was worked out from, kept for comparison with the state.
    // `calculer_base` leaves them empty; `calculer_base_partie` fills them.
    std::optional<standard::modeles::annuaire::AnnuairePostes> annuaire;
    std::optional<std::string> adresse_standard;
    std::vector<Destinataire> destinataires;
    std::vector<MembreVue> membres;
    // The keys refer to the characters of the `numero` strings in the two lists. Those strings
    // must stay as they are once numbered, and a copy of the structure would still refer to the
    // original's; the base is therefore handed around by shared pointer.
    std::unordered_map<std::string_view, std::uint32_t> postes;  // views into the lists' addresses
    std::vector<std::uint32_t> postes_destinataires;             // AUCUN_POSTE when the address names none
    // Runs parallel to `membres`, as the vector above does to `destinataires`: the same index
    // designates the same entry.
    std::vector<std::uint32_t> postes_membres;
    std::string debuts_membres;            // each member's JSON text up to its "joignable" value, one after the other
    std::vector<std::size_t> fins_debuts;  // where each of them ends in it
};

namespace {

constexpr std::uint32_t AUCUN_POSTE = std::numeric_limits<std::uint32_t>::max();

// A station met for the first time takes the current size of the map as its number, and a known
// one keeps its own. Addresses for "12", "15" and "12" again give 0, 1 and 0, so the numbers are
// dense and can index a vector.
std::uint32_t numeroter_poste(BaseAnnuaire& base, std::string_view numero) {
    const auto poste = poste_nomme(numero);
    if (!poste) return AUCUN_POSTE;
    return base.postes.try_emplace(*poste, static_cast<std::uint32_t>(base.postes.size())).first->second;
}

std::shared_ptr<BaseAnnuaire> calculer_base(const coeur::EtatCoeur& etat) {
    auto base = std::make_shared<BaseAnnuaire>();
    const auto source = source_annuaire(etat);
    // With no source the base is still returned, with empty lists, so callers need no special
    // case.
    if (!source) return base;
    base->destinataires = destinataires_de(*source);
    base->membres = membres_de(*source);
    // The lists no longer move: the stations' views into them stay valid with the base.
    for (const auto& destinataire : base->destinataires)
        base->postes_destinataires.push_back(numeroter_poste(*base, destinataire.numero));
    for (const auto& membre : base->membres)
        base->postes_membres.push_back(membre.numero ? numeroter_poste(*base, *membre.numero) : AUCUN_POSTE);
    return base;
}

// For each station the base names, the feed's first entry of that id, as the feed orders them.
std::vector<const coeur::PresencePoste*> postes_presents(const BaseAnnuaire& base,
                                                         const std::optional<coeur::Presence>& presence) {
    // Indexed by station number; null means that the feed says nothing of that station. The
    // pointers go into the state's presence and are used while it is still in place.
    std::vector<const coeur::PresencePoste*> presents(base.postes.size(), nullptr);
    if (!presence) return presents;
    for (const auto& poste : presence->postes) {
        const auto trouve = base.postes.find(poste.id);
        // Later entries with the same id are ignored, and so are stations that no destination or
        // member names.
        if (trouve != base.postes.end() && !presents[trouve->second]) presents[trouve->second] = &poste;
    }
    return presents;
}

const coeur::PresencePoste* present(const std::vector<const coeur::PresencePoste*>& presents, std::uint32_t poste) {
    return poste == AUCUN_POSTE ? nullptr : presents[poste];
}

std::vector<Destinataire> destinataires_avec(const BaseAnnuaire& base,
                                             const std::vector<const coeur::PresencePoste*>& presents) {
    // Works on a copy, because the base may be shared by several parts and must stay free of any
    // presence.
    auto destinataires = base.destinataires;
    for (std::size_t i = 0; i < destinataires.size(); ++i) {
        const auto* poste = present(presents, base.postes_destinataires[i]);
        if (!poste) continue;
        // The feed overrides the directory: a station is reachable in every state but offline.
        // Where the feed has no entry, the directory's value is kept and the status stays empty.
        destinataires[i].joignable = poste->etat != "hors_ligne";
        destinataires[i].statut = statut_de(*poste);
    }
    return destinataires;
}

std::vector<MembreVue> membres_avec(const BaseAnnuaire& base, const std::vector<const coeur::PresencePoste*>& presents) {
    auto membres = base.membres;
    for (std::size_t i = 0; i < membres.size(); ++i)
        if (const auto* poste = present(presents, base.postes_membres[i])) membres[i].joignable = poste->etat != "hors_ligne";
    return membres;
}

// The feed's stations as the part shows them, each of their texts after its length, one after
// the other: kept with a part in place of a copy of the feed, which cost more to make and free
// than the rest of the part.
void retenir_texte(std::string& sortie, std::string_view texte) {
    // The length in front keeps neighbouring texts apart: without it "ab" then "c" would read the
    // same as "a" then "bc". It is written as raw memory, which is enough because the result is
    // compared within the process.
    const std::size_t taille = texte.size();
    char octets[sizeof taille];
    std::memcpy(octets, &taille, sizeof taille);
    sortie.append(octets, sizeof taille);
    sortie.append(texte);
}

// Whatever the destinations or members take from a station has to be written here. A field that is
// shown but left out could change without `partie_a_jour` noticing, and the old part would stay in
// use.
void retenir_poste(std::string& sortie, const coeur::PresencePoste& poste) {
    retenir_texte(sortie, poste.id);
    retenir_texte(sortie, poste.etat);
    retenir_texte(sortie, poste.libelleEtat);
    for (const auto* texte : {&poste.statut.ton, &poste.statut.note, &poste.statut.jusqua, &poste.statut.avertissement}) {
        // The marker tells an absent text from an empty one.
        sortie += *texte ? '1' : '0';
        if (*texte) retenir_texte(sortie, **texte);
    }
}

std::string presence_retenue(const std::optional<coeur::Presence>& presence) {
    std::string retenue;
    // No presence and a presence without stations both give an empty string, which is correct
    // since they lead to the same lists.
    if (presence)
        for (const auto& poste : presence->postes) retenir_poste(retenue, poste);
    return retenue;
}

bool meme_presence(std::string_view retenue, const std::optional<coeur::Presence>& presence) {
    // One buffer, reused for every station, so the comparison does not build the whole text of the
    // feed.
    std::string poste_retenu;
    std::size_t position = 0;
    if (presence)
        for (const auto& poste : presence->postes) {
            poste_retenu.clear();
            retenir_poste(poste_retenu, poste);
            // Stops at the first difference. `position` advances only after a full match, so it
            // cannot exceed the size and `substr` cannot throw. A station beyond the kept text is
            // compared with an empty slice and differs.
            if (retenue.substr(position, poste_retenu.size()) != poste_retenu) return false;
            position += poste_retenu.size();
        }
    // Catches stations that have disappeared from the end of the feed: those left all match, but
    // part of the kept text remains unread.
    return position == retenue.size();
}

// The snapshot's base also keeps what it was worked out from and the members' JSON beginnings.
std::shared_ptr<const BaseAnnuaire> calculer_base_partie(const coeur::EtatCoeur& etat) {
    auto base = calculer_base(etat);
    base->annuaire = etat.lien.annuaire;
    base->adresse_standard = etat.adresse_standard;
    base->fins_debuts.reserve(base->membres.size());
    constexpr std::string_view FIN_FAUX = "false}";
    for (const auto& membre : base->membres) {
        MembreVue sans = membre;
        // Forces a known value, so that the text to cut off has the same length for every member,
        // whatever the directory says.
        sans.joignable = false;
        commun::json::ecrire_dans(base->debuts_membres, sans);
        // Removes the six characters of "false}", leaving a text that ends in `"joignable":`. This
        // requires `joignable` to be the last field written for a `MembreVue`; a field added after
        // it would make the cut fall in the wrong place.
        base->debuts_membres.resize(base->debuts_membres.size() - FIN_FAUX.size());
        base->fins_debuts.push_back(base->debuts_membres.size());
    }
    return base;
}

// The base of the last part worked out, while a part still holds it. One for the process, which
// holds one core; checked against the state every time, so a base of another directory is never
// used. Never destroyed: a publication may still run while the process exits.
struct BaseGardee {
    std::mutex verrou;
    // A weak reference: the base is freed with the last part that uses it, and `lock` then gives
    // null, which leads to a new calculation.
    std::weak_ptr<const BaseAnnuaire> base;
};

std::shared_ptr<const BaseAnnuaire> base_annuaire(const coeur::EtatCoeur& etat) {
    static auto* gardee = new BaseGardee;
    // Held during the calculation as well, so simultaneous callers wait and share one base instead
    // of each building their own.
    std::lock_guard verrou(gardee->verrou);
    auto base = gardee->base.lock();
    // The short address is compared before the whole directory. Any difference replaces the base,
    // while older parts keep the one they hold.
    if (!base || base->adresse_standard != etat.adresse_standard || base->annuaire != etat.lien.annuaire) {
        base = calculer_base_partie(etat);
        gardee->base = base;
    }
    return base;
}

}  // namespace

std::string minuscules(std::string_view texte) {
    // The length is passed because a view need not end with a zero byte. The result belongs to
    // GLib's allocator, hence `g_free` as the deleter; if there is no result, the text is returned
    // unchanged.
    std::unique_ptr<gchar, decltype(&g_free)> bas(g_utf8_strdown(texte.data(), static_cast<gssize>(texte.size())),
                                                  &g_free);
    return bas ? std::string(bas.get()) : std::string(texte);
}

std::vector<Destinataire> destinataires_standard(const coeur::EtatCoeur& etat) {
    // Worked out afresh and dropped on return, without the shared base or the members' JSON, which
    // this list does not need.
    const auto base = calculer_base(etat);
    return destinataires_avec(*base, postes_presents(*base, etat.lien.presence));
}

std::vector<MembreVue> membres_annuaire(const coeur::EtatCoeur& etat) {
    const auto base = calculer_base(etat);
    return membres_avec(*base, postes_presents(*base, etat.lien.presence));
}

PartieAnnuaire calculer_partie_annuaire(const coeur::EtatCoeur& etat) {
    PartieAnnuaire partie;
    // Holding the base in the part is what keeps it available to `base_annuaire` for the next
    // snapshot.
    partie.base = base_annuaire(etat);
    partie.presence = presence_retenue(etat.lien.presence);
    const BaseAnnuaire& base = *partie.base;
    const auto presents = postes_presents(base, etat.lien.presence);
    partie.destinataires = destinataires_avec(base, presents);
    partie.membres = membres_avec(base, presents);
    // Seven characters per member cover the longest ending, "false}", and a comma, and two more
    // cover the brackets, so the string does not have to grow while it is filled.
    partie.membres_json.reserve(base.debuts_membres.size() + 7 * base.membres.size() + 2);
    partie.membres_json += '[';
    std::size_t debut = 0;
    for (std::size_t i = 0; i < partie.membres.size(); ++i) {
        if (i > 0) partie.membres_json += ',';
        // The beginnings lie end to end, so each one runs from the previous end to its own. With
        // ends at 40 and 85, the first member takes characters 0 to 39 and the second 40 to 84.
        partie.membres_json.append(base.debuts_membres, debut, base.fins_debuts[i] - debut);
        partie.membres_json += partie.membres[i].joignable ? "true}" : "false}";
        debut = base.fins_debuts[i];
    }
    partie.membres_json += ']';
    return partie;
}

bool partie_a_jour(const PartieAnnuaire& partie, const coeur::EtatCoeur& etat) {
    // A part read back from JSON has no base and is thus never up to date. The full directory
    // comparison comes last, so a changed address or feed settles the answer without it.
    return partie.base && partie.base->adresse_standard == etat.adresse_standard &&
           meme_presence(partie.presence, etat.lien.presence) && partie.base->annuaire == etat.lien.annuaire;
}

const std::vector<MembreVue>& ListeMembres::membres() const {
    // Static, so that the returned reference stays valid when the list has no part.
    static const std::vector<MembreVue> aucun;
    return partie ? partie->membres : aucun;
}

std::optional<std::string> numero_nox(const coeur::EtatCoeur& etat, const std::optional<std::string>& organisation) {
    const CabinetAnnuaire* cabinet = nullptr;
    if (const auto& annuaire = etat.lien.annuaire) {
        // A named organisation must match exactly; if it does not, no other practice is tried and
        // the setting below applies. With no organisation given, the practice is taken only if it
        // is the directory's single one, since a choice between several would be arbitrary.
        if (organisation) {
            const auto trouve = std::ranges::find_if(annuaire->cabinets, [&](const CabinetAnnuaire& c) {
                return c.organisation == organisation;
            });
            if (trouve != annuaire->cabinets.end()) cabinet = &*trouve;
        } else if (annuaire->cabinets.size() == 1) {
            cabinet = &annuaire->cabinets.front();
        }
    }
    if (cabinet && cabinet->nox) {
        const auto& nox = *cabinet->nox;
        // One ASCII letter is enough to treat the value as a switchboard user name: "nuit1"
        // becomes "sip:nuit1@" plus the domain, while "0102" is returned as it stands.
        const bool lettre = std::ranges::any_of(nox, [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
        if (!lettre) return nox;
        // A practice's own value takes precedence even when it cannot be addressed: the result is
        // then none, and the setting is not used in its place.
        if (!etat.adresse_standard) return std::nullopt;
        const auto domaine = appel::extraire_domaine_uri(*etat.adresse_standard);
        if (!domaine) return std::nullopt;
        return adresse_sur(nox, *domaine);
    }
    const auto reglage = commun::texte::rogner(etat.reglages.numeroNox);
    if (reglage.empty()) return std::nullopt;
    return std::string(reglage);
}

const standard::modeles::annuaire::LigneSortante* ligne_sortante_choisie(const standard::modeles::annuaire::SortiePoste& sortie,
                                                              const std::optional<std::string>& identifiant) {
    // Returns the first line of that name, or null, which sends the search on to the next
    // criterion.
    const auto premiere_nommee = [&](const std::string& nom) -> const standard::modeles::annuaire::LigneSortante* {
        for (const auto& ligne : sortie.lignes)
            if (ligne.etablissement == nom) return &ligne;
        return nullptr;
    };
    // The order is the chosen line, then the directory's default, then the first line. A choice
    // that no longer exists in the directory falls through silently. The result points into
    // `sortie`, and is null only when there are no lines.
    if (identifiant)
        if (const auto* ligne = premiere_nommee(*identifiant)) return ligne;
    if (sortie.parDefaut)
        if (const auto* ligne = premiere_nommee(*sortie.parDefaut)) return ligne;
    return sortie.lignes.empty() ? nullptr : &sortie.lignes.front();
}

VuePoste vue_poste(const coeur::EtatCoeur& etat) {
    VuePoste vue;
    if (const auto& annuaire = etat.lien.annuaire) {
        // Practices without an organisation have no key and are left out; if two share one, the
        // later name replaces the earlier.
        for (const auto& cabinet : annuaire->cabinets)
            if (cabinet.organisation) vue.cabinets.noms[*cabinet.organisation] = cabinet.cabinet;
        vue.versionAnnuaire = annuaire->version;
        vue.sortie = annuaire->sortie;
        // Without a directory this whole block is skipped and those fields keep their defaults,
        // while the thread, messaging and occupant fields below are still filled.
        if (const auto* ligne = ligne_sortante_choisie(annuaire->sortie, etat.reglages.ligneSortante))
            vue.ligneSortante = ligne->etablissement;
        vue.avertissements = annuaire->avertissements;
        vue.contacts = annuaire->contacts;
        vue.relaisMedia = annuaire->stun;
    }
    vue.filNotifie = etat.lien.fil_notifie;
    vue.filAOuvrir = etat.lien.fil_a_ouvrir;
    vue.messagerie.disponible = etat.lien.messagerie_poste_disponible;
    vue.messagerie.nonLus = static_cast<std::uint32_t>(std::ranges::count_if(
        etat.lien.messages_poste, standard::modeles::messages::est_non_lu));
    vue.messagerie.revision = etat.lien.revision_messages_poste;
    vue.messagerie.erreur = etat.lien.erreur_messagerie_poste;
    vue.occupant = etat.lien.occupant;
    return vue;
}

}  // namespace quorlin::coeur::vues_annuaire

namespace quorlin::commun::json {

Resultat<coeur::vues_annuaire::ListeMembres, ErreurJson> Convertisseur<coeur::vues_annuaire::ListeMembres>::lire(
    const Valeur& v, const Contexte& contexte) {
    auto membres = Convertisseur<std::vector<coeur::vues_annuaire::MembreVue>>::lire(v, contexte);
    if (!membres) return erreur(std::move(membres).erreur());
    auto partie = std::make_shared<coeur::vues_annuaire::PartieAnnuaire>();
    partie->membres = std::move(membres).valeur();
    // `ecrire_texte` copies this text without looking at `membres`, so it has to be written here
    // for a list that was read back to be written out correctly. The base is left empty.
    ecrire_dans(partie->membres_json, partie->membres);
    return coeur::vues_annuaire::ListeMembres{std::move(partie)};
}

Valeur Convertisseur<coeur::vues_annuaire::ListeMembres>::ecrire(const coeur::vues_annuaire::ListeMembres& liste) {
    return valeur(liste.membres());
}

void Convertisseur<coeur::vues_annuaire::ListeMembres>::ecrire_texte(std::string& sortie,
                                                                    const coeur::vues_annuaire::ListeMembres& liste) {
    // Appends the text prepared with the part instead of converting every member again; a list
    // without a part is written as an empty array.
    if (liste.partie)
        sortie += liste.partie->membres_json;
    else
        sortie += "[]";
}

Resultat<coeur::vues_annuaire::TableNoms, ErreurJson> Convertisseur<coeur::vues_annuaire::TableNoms>::lire(
    const Valeur& v, const Contexte& contexte) {
    if (!v.is_object()) return contexte.type_invalide(v, "a map");
    coeur::vues_annuaire::TableNoms table;
    for (const auto& [cle, valeur] : v.items()) {
        auto texte = Convertisseur<std::string>::lire(valeur, contexte);
        // A single value that is not a string rejects the whole table, so no partly filled one is
        // returned.
        if (!texte) return erreur(std::move(texte).erreur());
        table.noms.emplace(cle, std::move(texte).valeur());
    }
    return table;
}

Valeur Convertisseur<coeur::vues_annuaire::TableNoms>::ecrire(const coeur::vues_annuaire::TableNoms& table) {
    // Starts as an object so that an empty table is written as {}, which `lire` accepts.
    Valeur objet = Valeur::object();
    for (const auto& [cle, nom] : table.noms) objet[cle] = nom;
    return objet;
}

}  // namespace quorlin::commun::json
