#include "commandes/reglages.hpp"

#include "cadre/raccourcis.hpp"
#include "coeur/actions.hpp"
#include "coeur/cabinet.hpp"
#include "coeur/confort.hpp"
#include "coeur/etat_interface.hpp"
#include "coeur/ne_pas_deranger.hpp"
#include "coeur/numero.hpp"
#include "coeur/poste.hpp"
#include "coeur/sauvegardes.hpp"
#include "coeur/superviseur.hpp"
#include "coffre/comptes.hpp"
#include "commandes/outils.hpp"
#include "commun/texte.hpp"
#include "moteur/commandes.hpp"
#include "moteur/tonalites.hpp"
#include "standard/compte_standard.hpp"
#include "standard/modeles/annuaire.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace quorlin::commandes::reglages {
namespace {

using coeur::coeur::Coeur;
using coffre::reglages::Reglages;
using standard::modeles::annuaire::PolitiqueEnregistrement;
namespace json = commun::json;
using outils::le_coeur;
using outils::nul_ou_refus;

commun::Erreur<std::string> refus(std::string_view texte) { return commun::erreur(std::string(texte)); }

// The engine answers a forwarding order at once; a stalled one is a refusal, not a wait for ever.
constexpr std::chrono::seconds ATTENTE_RENVOI{10};

void remplacer_tout(std::string& texte, std::string_view motif, std::string_view par) {
    for (auto p = texte.find(motif); p != std::string::npos; p = texte.find(motif, p + par.size()))
        texte.replace(p, motif.size(), par);
}

// The page's change laid over `actuelles`, read back and checked. A TURN password the page
// names is taken out into `mot_de_passe`, so the settings never carry it.
commun::Resultat<Reglages> preparer_reglages(const Reglages& actuelles, const json::Valeur& page,
                                             bool mot_de_passe_nomme, std::string& mot_de_passe) {
    json::Valeur valeur = coffre::reglages::valeur_reglages(actuelles);
    json::fusionner_json(valeur, page);
    auto lues = coffre::reglages::reglages_depuis_valeur(std::move(valeur));
    if (!lues) return commun::erreur("Réglage invalide : " + std::move(lues).erreur());
    Reglages apres = std::move(lues).valeur();
    // The password is checked with the rest before it is taken out.
    auto verifie = verifier_reglages(apres);
    if (mot_de_passe_nomme) mot_de_passe = std::exchange(apres.reseau.turnMotDePasse, std::string());
    if (!verifie) return commun::erreur(std::move(verifie).erreur());
    return apres;
}

// A settings text that reaches the engine, the dialler or the desktop: at most `taille_max`
// bytes, no control character and none of `interdits`.
bool texte_reglage_lisible(std::string_view texte, std::size_t taille_max, std::string_view interdits = {}) {
    return texte.size() <= taille_max && !commun::texte::contient_controle(texte) &&
           texte.find_first_of(interdits) == std::string_view::npos;
}

bool renvoi_lisible(std::string_view numero) { return texte_reglage_lisible(numero, RENVOI_LONGUEUR_MAX); }

// A mobile number is judged when the switchboard is told; here only what could never be one.
bool mobile_lisible(std::string_view mobile) {
    return texte_reglage_lisible(mobile, coeur::confort::MOBILE_LONGUEUR_MAX);
}

bool indicatif_lisible(std::string_view indicatif) {
    if (indicatif.empty()) return true;
    if (!indicatif.starts_with('+') || indicatif.size() < 2 || indicatif.size() > 5) return false;
    return std::ranges::all_of(indicatif.substr(1), [](char c) { return c >= '0' && c <= '9'; });
}

// The network, dialling, favourite and shortcut texts (see verifier_reglages).
commun::Resultat<void> verifier_textes_reglages(const Reglages& r) {
    constexpr std::size_t ADRESSE_MAX = standard::compte_standard::LONGUEUR_ADRESSE_MAX;
    constexpr std::size_t IDENTIFIANT_MAX = standard::compte_standard::LONGUEUR_IDENTIFIANT_MAX;
    constexpr std::size_t RACCOURCI_MAX = 64;
    if (!texte_reglage_lisible(r.reseau.stun, ADRESSE_MAX, " \"<>;") ||
        !texte_reglage_lisible(r.reseau.turn, ADRESSE_MAX, " \"<>;"))
        return refus(RESEAU_ILLISIBLE);
    if (!texte_reglage_lisible(r.reseau.turnUtilisateur, IDENTIFIANT_MAX, " \"<>;") ||
        !texte_reglage_lisible(r.reseau.turnMotDePasse, IDENTIFIANT_MAX, ";>\""))
        return refus(IDENTIFIANTS_TURN_ILLISIBLES);
    if (!indicatif_lisible(r.indicatif)) return refus(INDICATIF_ILLISIBLE);
    if (!texte_reglage_lisible(r.numeroNox, RENVOI_LONGUEUR_MAX)) return refus(NOX_INVALIDE);
    if (r.favoris.size() > FAVORIS_MAX)
        return commun::erreur(fmt::format("La liste des favoris compte {} entrées au plus.", FAVORIS_MAX));
    for (const auto& favori : r.favoris)
        if (!texte_reglage_lisible(favori.nom, IDENTIFIANT_MAX) || !texte_reglage_lisible(favori.numero, RENVOI_LONGUEUR_MAX))
            return refus(FAVORI_ILLISIBLE);
    const auto& t = r.raccourcis;
    for (const std::string* raccourci : {&t.decrocher, &t.raccrocher, &t.muet, &t.composer, &t.transferer})
        if (!texte_reglage_lisible(*raccourci, RACCOURCI_MAX)) return refus(RACCOURCI_ILLISIBLE);
    return {};
}

bool appels_ouverts(const coeur::coeur::EtatCoeur& etat) {
    return std::ranges::any_of(etat.appels, [](const coeur::appel::Appel& a) { return !a.fin; });
}

}  // namespace

commun::Resultat<void> verifier_reglages(Reglages& reglages) {
    if (auto lisibles = verifier_textes_reglages(reglages); !lisibles) return lisibles;
    if (!commun::texte::rogner(reglages.numeroNox).empty() && !coeur::numero::cible_composable(reglages.numeroNox))
        return refus(NOX_INVALIDE);

    if (reglages.annuaireTransfert.size() > DESTINATAIRES_MAX)
        return commun::erreur(fmt::format("L'annuaire de transfert compte {} destinataires au plus.", DESTINATAIRES_MAX));
    for (auto& entree : reglages.annuaireTransfert) {
        auto propre = coeur::numero::nettoyer_destinataire(std::move(entree));
        if (!propre) return refus(DESTINATAIRE_INVALIDE);
        entree = std::move(*propre);
    }

    if (commun::texte::rogner(reglages.adresseIdentification).empty()) {
        reglages.adresseIdentification = std::string(coffre::reglages::ADRESSE_VELMORAND);
    } else {
        auto adresse = coeur::cabinet::valider_adresse_cabinet(reglages.adresseIdentification);
        if (!adresse) {
            // The user knows the service by its name, not as "the office".
            std::string texte = std::move(adresse).erreur();
            remplacer_tout(texte, "du cabinet", "de Velmorand");
            return commun::erreur(std::move(texte));
        }
        reglages.adresseIdentification = std::move(adresse).valeur();
    }

    if (!coeur::poste::est_etat_presence_valide(reglages.presence)) reglages.presence = "disponible";

    if (reglages.ligneSortante && !standard::modeles::annuaire::est_identifiant_annuaire(*reglages.ligneSortante))
        return refus(LIGNE_ILLISIBLE);
    if (!renvoi_lisible(reglages.renvoi)) return refus(RENVOI_ILLISIBLE);
    if (!mobile_lisible(reglages.mobileRenvoi)) return refus(PAS_UN_MOBILE);
    return {};
}

commun::Resultat<bool> changer_mot_de_passe_turn(coffre::coffre::Coffre& coffre, const std::string& valeur) {
    if (valeur == coffre::reglages::MASQUE_MOT_DE_PASSE) return false;
    const auto garde = coffre::comptes::lire_mot_de_passe_turn(coffre);
    if (!valeur.empty()) {
        if (garde == valeur) return false;
        if (auto ecrit = coffre.ecrire(coffre::coffre::entrees::TURN_MOT_DE_PASSE, valeur); !ecrit)
            return commun::erreur(std::move(ecrit).erreur());
        return true;
    }
    if (!garde) return false;
    if (auto efface = coffre.effacer(coffre::coffre::entrees::TURN_MOT_DE_PASSE); !efface)
        return commun::erreur(std::move(efface).erreur());
    return true;
}

bool changement_moteur(const Reglages& avant, const Reglages& apres, bool mot_de_passe_turn_change) {
    const auto jamais = [](const Reglages& r) { return r.enregistrement == PolitiqueEnregistrement::Jamais; };
    const auto& a = avant.reseau;
    const auto& b = apres.reseau;
    const bool reseau = a.stun != b.stun || a.turn != b.turn || a.turnUtilisateur != b.turnUtilisateur ||
                        a.keepalive != b.keepalive || a.ice != b.ice;
    return jamais(avant) != jamais(apres) || reseau || mot_de_passe_turn_change || avant.gainMicro != apres.gainMicro;
}

commun::Resultat<void> modifier_reglages(const std::shared_ptr<Coeur>& coeur, const json::Valeur& page) {
    // Only a password the page names may change the vault: the read-back settings cannot tell a
    // password left out from one cleared.
    const bool mot_de_passe_nomme = coffre::reglages::nomme_mot_de_passe_turn(page);
    Reglages avant;
    Reglages apres;
    bool mot_de_passe_change = false;
    {
        // Every check comes before the vault: a refused change leaves the password as it was.
        Reglages actuelles;
        {
            std::lock_guard verrou(coeur->verrou);
            actuelles = coeur->etat.reglages;
        }
        std::string mot_de_passe;
        auto preparees = preparer_reglages(actuelles, page, mot_de_passe_nomme, mot_de_passe);
        // The vault may wait on the keyring: it is reached with no lock of the core held.
        if (preparees && mot_de_passe_nomme) {
            auto change = changer_mot_de_passe_turn(*coeur->coffre, mot_de_passe);
            if (change)
                mot_de_passe_change = *change;
            else
                preparees = commun::erreur(std::move(change).erreur());
        }
        commun::crypto::effacer(mot_de_passe);
        if (!preparees) return commun::erreur(std::move(preparees).erreur());
    }
    {
        std::lock_guard verrou(coeur->verrou);
        auto& etat = coeur->etat;
        // Laid again over the settings of now, so that a change made meanwhile (a pause, a
        // forwarding) is kept; the password was already dealt with.
        std::string ignore;
        auto preparees = preparer_reglages(etat.reglages, page, mot_de_passe_nomme, ignore);
        commun::crypto::effacer(ignore);
        if (!preparees) return commun::erreur(std::move(preparees).erreur());
        apres = std::move(preparees).valeur();
        avant = std::exchange(etat.reglages, apres);
        coeur::poste::recalculer_index_annuaire(etat);
        etat.indicatif = apres.indicatif;
        etat.double_appel = apres.doubleAppel;
    }

    if (auto ecrit = coeur::sauvegardes::sauvegarder_reglages(*coeur); !ecrit) return ecrit;
    coeur::superviseur::ecrire_sonnerie(*coeur);

    const bool peripheriques = !coffre::reglages::memes_peripheriques(avant.peripheriques, apres.peripheriques);
    const bool moteur_change = changement_moteur(avant, apres, mot_de_passe_change);
    const bool compte = coffre::comptes::lire_compte_sip(*coeur->coffre).has_value() ||
                        coffre::comptes::lire_compte_standard(*coeur->coffre).has_value();
    if (compte && (peripheriques || moteur_change)) {
        bool ouverts = false;
        {
            std::lock_guard verrou(coeur->verrou);
            ouverts = appels_ouverts(coeur->etat);
            // The engine is not rebuilt under a call: the housekeeping task restarts it after.
            if (ouverts && moteur_change) coeur->etat.redemarrage_en_attente = true;
        }
        if (!ouverts) {
            coeur::superviseur::lancer_superviseur(coeur);
        } else if (peripheriques) {
            // The open calls move to the new devices now; the ringer's choice waits for the next start.
            if (auto pilote = coeur::actions::obtenir_moteur(*coeur)) {
                if (apres.peripheriques.micro)
                    (void)(*pilote)->envoyer_commande(moteur::commandes::ChoisirMicro{*apres.peripheriques.micro});
                if (apres.peripheriques.hautParleur)
                    (void)(*pilote)->envoyer_commande(
                        moteur::commandes::ChoisirSortieAudio{*apres.peripheriques.hautParleur});
            }
        }
    }
    coeur::etat_interface::publier_etat(*coeur);
    return {};
}

commun::Resultat<void> renvoi_mobile(Coeur& coeur, std::string_view brut, bool actif) {
    const std::string mobile(commun::texte::rogner(brut));
    if (!mobile.empty() && !coeur::confort::numero_mobile_valide(mobile)) return refus(PAS_UN_MOBILE);
    if (mobile.empty() && actif) return refus(MOBILE_ABSENT);
    {
        std::lock_guard verrou(coeur.verrou);
        coeur.etat.reglages.mobileRenvoi = mobile;
        coeur.etat.reglages.renvoiMobileSiSansReponse = actif;
    }
    if (auto ecrit = coeur::sauvegardes::sauvegarder_reglages(coeur); !ecrit) return ecrit;
    coeur::etat_interface::publier_etat(coeur);
    coeur::confort::synchroniser_confort(coeur, false);
    return {};
}

commun::Resultat<void> renvoi(const std::shared_ptr<Coeur>& coeur, const std::optional<std::string>& numero) {
    const std::string cible(numero ? commun::texte::rogner(*numero) : std::string_view{});
    if (!renvoi_lisible(cible)) return refus(RENVOI_ILLISIBLE);
    std::string avant;
    {
        std::lock_guard verrou(coeur->verrou);
        avant = std::exchange(coeur->etat.reglages.renvoi, cible);
    }
    if (auto ecrit = coeur::sauvegardes::sauvegarder_reglages(*coeur); !ecrit) return ecrit;
    std::shared_ptr<moteur::pilote::PiloteMoteur> pilote;
    {
        std::lock_guard verrou(coeur->verrou);
        if (coeur->etat.compte_sip_configure && coeur->etat.moteur) pilote = *coeur->etat.moteur;
    }
    // An engine that cannot forward calls refuses: the number is then not kept, so that neither
    // the settings nor a later registration claim a forwarding that does not happen, and the
    // refusal is the answer instead of a notice after the page said the setting was saved.
    if (pilote) {
        std::optional<std::string> vers;
        if (!cible.empty()) vers = cible;
        if (auto refuse = coeur::actions::refus_commande_moteur(
                *pilote, moteur::commandes::ReglerRenvoi{std::move(vers)}, ATTENTE_RENVOI)) {
            {
                std::lock_guard verrou(coeur->verrou);
                if (coeur->etat.reglages.renvoi == cible) coeur->etat.reglages.renvoi = avant;
            }
            (void)coeur::sauvegardes::sauvegarder_reglages(*coeur);
            coeur::etat_interface::publier_etat(*coeur);
            return refus(*refuse);
        }
    }
    coeur::etat_interface::publier_etat(*coeur);
    return {};
}

ResultatCommande modifier_reglages(ContexteCommande& contexte, const Arguments& arguments) {
    const auto page = arguments.lire<json::Valeur>("reglages");
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    auto copie = [&] {
        std::lock_guard verrou((*coeur)->verrou);
        return (*coeur)->etat.reglages;
    };
    const Reglages avant = copie();
    if (auto fait = modifier_reglages(*coeur, page); !fait) return commun::erreur(std::move(fait).erreur());
    // The system side of the settings: launch at log-on, shortcuts, the mini window, the theme.
    cadre::raccourcis::enregistrer_raccourcis(contexte.application, &avant, copie());
    return json::Valeur(nullptr);
}

ResultatCommande ne_pas_deranger(ContexteCommande& contexte, const Arguments& arguments) {
    const auto actif = arguments.lire<bool>("actif");
    const auto minutes = arguments.lire<std::optional<std::uint32_t>>("minutes");
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    auto regle = coeur::ne_pas_deranger::regler_ne_pas_deranger(**coeur, actif, minutes);
    if (contexte.application.element_npd) contexte.application.bureau().cocher("npd", actif);
    if (!regle) return commun::erreur(std::move(regle).erreur());
    return json::Valeur(nullptr);
}

ResultatCommande renvoi_mobile(ContexteCommande& contexte, const Arguments& arguments) {
    const auto mobile = arguments.lire<std::string>("mobile");
    const auto actif = arguments.lire<bool>("actif");
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    return nul_ou_refus(renvoi_mobile(**coeur, mobile, actif));
}

ResultatCommande renvoi(ContexteCommande& contexte, const Arguments& arguments) {
    const auto numero = arguments.lire<std::optional<std::string>>("numero");
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    return nul_ou_refus(renvoi(*coeur, numero));
}

}  // namespace quorlin::commandes::reglages
