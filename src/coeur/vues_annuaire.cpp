#include "coeur/vues_annuaire.hpp"

#include "coeur/appel.hpp"
#include "commun/json_texte.hpp"
#include "commun/texte.hpp"

#include <glib.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <numeric>
#include <unordered_map>

namespace quorlin::coeur::vues_annuaire {

namespace {

using postes::annuaire::AnnuairePostes;
using postes::annuaire::CabinetAnnuaire;

// The directory and the switchboard domain, when both exist: destinations and members are
// addressed on that domain and are meaningless without it.
struct Source {
    const AnnuairePostes* annuaire = nullptr;
    std::string domaine;
};

std::optional<Source> source_annuaire(const coeur::EtatCoeur& etat) {
    if (!etat.lien.annuaire || !etat.adresse_standard) return std::nullopt;
    auto domaine = appel::extraire_domaine_uri(*etat.adresse_standard);
    if (!domaine) return std::nullopt;
    return Source{&*etat.lien.annuaire, std::move(*domaine)};
}

// The elements in name order: sorted stably by their lower-cased name, byte by byte.
template <class T>
std::vector<const T*> par_nom(const std::vector<T>& liste) {
    std::vector<std::string> cles;
    cles.reserve(liste.size());
    for (const auto& element : liste) cles.push_back(minuscules(element.nom));
    std::vector<std::size_t> ordre(liste.size());
    std::iota(ordre.begin(), ordre.end(), std::size_t{0});
    std::ranges::stable_sort(ordre, [&](std::size_t a, std::size_t b) { return cles[a] < cles[b]; });
    std::vector<const T*> tries;
    tries.reserve(liste.size());
    for (auto i : ordre) tries.push_back(&liste[i]);
    return tries;
}

std::string adresse_sur(std::string_view utilisateur, std::string_view domaine) {
    return "sip:" + std::string(utilisateur) + "@" + std::string(domaine);
}

// The presence feed's stations by id, looked up once per destination and member: scanning the feed
// for each of them made the directory's part quadratic in the office's size. The first station of an
// id wins, as the feed's order gives it.
class IndexPresence {
public:
    explicit IndexPresence(const std::optional<coeur::Presence>& presence) {
        if (!presence) return;
        postes_.reserve(presence->postes.size());
        for (const auto& poste : presence->postes) postes_.emplace(poste.id, &poste);
    }

    // The presence of the station a "sip:" address names by its user part.
    const coeur::PresencePoste* de(std::string_view numero) const {
        if (postes_.empty() || !numero.starts_with("sip:")) return nullptr;
        auto utilisateur = numero.substr(4);
        utilisateur = utilisateur.substr(0, std::min(utilisateur.find('@'), utilisateur.size()));
        const auto trouve = postes_.find(utilisateur);
        return trouve == postes_.end() ? nullptr : trouve->second;
    }

private:
    std::unordered_map<std::string_view, const coeur::PresencePoste*> postes_;
};

std::string ton_par_etat(std::string_view etat) {
    if (etat == "en_appel") return "info";
    if (etat == "ne_pas_deranger") return "urgence";
    if (etat == "disponible") return "succes";
    if (etat == "hors_ligne") return "neutre";
    return "attention";
}

std::optional<coffre::reglages::StatutDestinataire> statut_de(const coeur::PresencePoste& poste) {
    const auto libelle = commun::texte::rogner(poste.libelleEtat);
    if (libelle.empty()) return std::nullopt;
    return coffre::reglages::StatutDestinataire{.libelle = std::string(libelle),
                                                .ton = poste.statut.ton ? *poste.statut.ton : ton_par_etat(poste.etat),
                                                .note = poste.statut.note,
                                                .jusqua = poste.statut.jusqua,
                                                .avertissement = poste.statut.avertissement};
}

std::optional<std::string> joindre(const std::vector<std::string_view>& parties, std::string_view separateur) {
    if (parties.empty()) return std::nullopt;
    std::string texte;
    for (auto partie : parties) {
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
        if (!contact.cible) continue;
        std::vector<std::string_view> parties;
        if (contact.fonction) parties.push_back(*contact.fonction);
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

void poser_presence(std::vector<Destinataire>& destinataires, const IndexPresence& presence) {
    for (auto& destinataire : destinataires) {
        const auto* poste = presence.de(destinataire.numero);
        if (!poste) continue;
        destinataire.joignable = poste->etat != "hors_ligne";
        destinataire.statut = statut_de(*poste);
    }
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
            if (membre->poste) vue.numero = adresse_sur(*membre->poste, source.domaine);
            membres.push_back(std::move(vue));
        }
    }
    return membres;
}

bool joignable_selon(const MembreVue& membre, const IndexPresence& presence) {
    if (membre.numero)
        if (const auto* poste = presence.de(*membre.numero)) return poste->etat != "hors_ligne";
    return membre.joignable;
}

}  // namespace

// The part of a directory and a switchboard address that no presence changes. Each member's JSON
// text ends with its "joignable" value, the only one the presence feed changes: the text before
// it is written once here, and each presence poll only appends the values.
struct BaseAnnuaire {
    std::optional<postes::annuaire::AnnuairePostes> annuaire;
    std::optional<std::string> adresse_standard;
    std::vector<Destinataire> destinataires;
    std::vector<MembreVue> membres;
    std::string debuts_membres;        // each member's JSON text up to its "joignable" value, one after the other
    std::vector<std::size_t> fins_debuts;  // where each of them ends in it
};

namespace {

std::shared_ptr<const BaseAnnuaire> calculer_base(const coeur::EtatCoeur& etat) {
    auto base = std::make_shared<BaseAnnuaire>();
    base->annuaire = etat.lien.annuaire;
    base->adresse_standard = etat.adresse_standard;
    const auto source = source_annuaire(etat);
    if (!source) return base;
    base->destinataires = destinataires_de(*source);
    base->membres = membres_de(*source);
    base->fins_debuts.reserve(base->membres.size());
    constexpr std::string_view FIN_FAUX = "false}";
    for (const auto& membre : base->membres) {
        MembreVue sans = membre;
        sans.joignable = false;
        commun::json::ecrire_dans(base->debuts_membres, sans);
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
    std::weak_ptr<const BaseAnnuaire> base;
};

std::shared_ptr<const BaseAnnuaire> base_annuaire(const coeur::EtatCoeur& etat) {
    static auto* gardee = new BaseGardee;
    std::lock_guard verrou(gardee->verrou);
    auto base = gardee->base.lock();
    if (!base || base->adresse_standard != etat.adresse_standard || base->annuaire != etat.lien.annuaire) {
        base = calculer_base(etat);
        gardee->base = base;
    }
    return base;
}

}  // namespace

std::string minuscules(std::string_view texte) {
    std::unique_ptr<gchar, decltype(&g_free)> bas(g_utf8_strdown(texte.data(), static_cast<gssize>(texte.size())),
                                                  &g_free);
    return bas ? std::string(bas.get()) : std::string(texte);
}

std::vector<Destinataire> destinataires_standard(const coeur::EtatCoeur& etat) {
    const auto source = source_annuaire(etat);
    if (!source) return {};
    auto destinataires = destinataires_de(*source);
    poser_presence(destinataires, IndexPresence(etat.lien.presence));
    return destinataires;
}

std::vector<MembreVue> membres_annuaire(const coeur::EtatCoeur& etat) {
    const auto source = source_annuaire(etat);
    if (!source) return {};
    const IndexPresence presence(etat.lien.presence);
    auto membres = membres_de(*source);
    for (auto& membre : membres) membre.joignable = joignable_selon(membre, presence);
    return membres;
}

PartieAnnuaire calculer_partie_annuaire(const coeur::EtatCoeur& etat) {
    PartieAnnuaire partie;
    partie.base = base_annuaire(etat);
    partie.presence = etat.lien.presence;
    const BaseAnnuaire& base = *partie.base;
    const IndexPresence presence(etat.lien.presence);
    partie.destinataires = base.destinataires;
    poser_presence(partie.destinataires, presence);
    partie.membres = base.membres;
    partie.membres_json.reserve(base.debuts_membres.size() + 7 * base.membres.size() + 2);
    partie.membres_json += '[';
    std::size_t debut = 0;
    for (std::size_t i = 0; i < partie.membres.size(); ++i) {
        auto& membre = partie.membres[i];
        membre.joignable = joignable_selon(membre, presence);
        if (i > 0) partie.membres_json += ',';
        partie.membres_json.append(base.debuts_membres, debut, base.fins_debuts[i] - debut);
        partie.membres_json += membre.joignable ? "true}" : "false}";
        debut = base.fins_debuts[i];
    }
    partie.membres_json += ']';
    return partie;
}

bool partie_a_jour(const PartieAnnuaire& partie, const coeur::EtatCoeur& etat) {
    return partie.base && partie.base->adresse_standard == etat.adresse_standard &&
           partie.presence == etat.lien.presence && partie.base->annuaire == etat.lien.annuaire;
}

const std::vector<MembreVue>& ListeMembres::membres() const {
    static const std::vector<MembreVue> aucun;
    return partie ? partie->membres : aucun;
}

std::optional<std::string> numero_nox(const coeur::EtatCoeur& etat, const std::optional<std::string>& organisation) {
    const CabinetAnnuaire* cabinet = nullptr;
    if (const auto& annuaire = etat.lien.annuaire) {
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
        const bool lettre = std::ranges::any_of(nox, [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
        if (!lettre) return nox;
        if (!etat.adresse_standard) return std::nullopt;
        const auto domaine = appel::extraire_domaine_uri(*etat.adresse_standard);
        if (!domaine) return std::nullopt;
        return adresse_sur(nox, *domaine);
    }
    const auto reglage = commun::texte::rogner(etat.reglages.numeroNox);
    if (reglage.empty()) return std::nullopt;
    return std::string(reglage);
}

const postes::annuaire::LigneSortante* ligne_sortante_choisie(const postes::annuaire::SortiePoste& sortie,
                                                              const std::optional<std::string>& identifiant) {
    const auto premiere_nommee = [&](const std::string& nom) -> const postes::annuaire::LigneSortante* {
        for (const auto& ligne : sortie.lignes)
            if (ligne.etablissement == nom) return &ligne;
        return nullptr;
    };
    if (identifiant)
        if (const auto* ligne = premiere_nommee(*identifiant)) return ligne;
    if (sortie.parDefaut)
        if (const auto* ligne = premiere_nommee(*sortie.parDefaut)) return ligne;
    return sortie.lignes.empty() ? nullptr : &sortie.lignes.front();
}

VuePoste vue_poste(const coeur::EtatCoeur& etat) {
    VuePoste vue;
    if (const auto& annuaire = etat.lien.annuaire) {
        for (const auto& cabinet : annuaire->cabinets)
            if (cabinet.organisation) vue.cabinets.noms[*cabinet.organisation] = cabinet.cabinet;
        vue.versionAnnuaire = annuaire->version;
        vue.sortie = annuaire->sortie;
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
        etat.lien.messages_poste, postes::messages::est_non_lu));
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
    ecrire_dans(partie->membres_json, partie->membres);
    return coeur::vues_annuaire::ListeMembres{std::move(partie)};
}

Valeur Convertisseur<coeur::vues_annuaire::ListeMembres>::ecrire(const coeur::vues_annuaire::ListeMembres& liste) {
    return valeur(liste.membres());
}

void Convertisseur<coeur::vues_annuaire::ListeMembres>::ecrire_texte(std::string& sortie,
                                                                    const coeur::vues_annuaire::ListeMembres& liste) {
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
        if (!texte) return erreur(std::move(texte).erreur());
        table.noms.emplace(cle, std::move(texte).valeur());
    }
    return table;
}

Valeur Convertisseur<coeur::vues_annuaire::TableNoms>::ecrire(const coeur::vues_annuaire::TableNoms& table) {
    Valeur objet = Valeur::object();
    for (const auto& [cle, nom] : table.noms) objet[cle] = nom;
    return objet;
}

}  // namespace quorlin::commun::json
