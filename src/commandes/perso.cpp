/*
 * Runs the personal space's operations for the page. Each command goes through avec_espace_perso,
 * which refuses while the state does not exist and otherwise keeps a share of it until the body
 * ends; the body reads its arguments and calls one e2e operation. valeur_ou_refus returns a result
 * as JSON, nul_ou_refus a bare null, and both pass a refusal on unchanged. Beside the commands,
 * ATTENTE_SYNCHRONISATION gives the dispatcher the two functions that class a long synchronisation
 * and answer for a replaced one.
 */
#include "commandes/perso.hpp"

#include "commandes/outils.hpp"
#include "e2e/appels.hpp"
#include "e2e/etat.hpp"
#include "e2e/membres.hpp"
#include "e2e/messages.hpp"
#include "e2e/ouverture.hpp"
#include "e2e/synchronisation.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorlin::commandes::perso {
namespace {

using outils::avec_espace_perso;
using outils::nul_ou_refus;
using outils::valeur_ou_refus;
using Textes = std::vector<std::string>;

}  // namespace

// Capturing by reference works because avec_espace_perso runs the lambda before it returns. The
// arguments are read inside it, hence after the state has been found. All three are strings, so a
// swap would compile unnoticed.
ResultatCommande e2e_ouvrir(ContexteCommande& contexte, const Arguments& a) {
    return avec_espace_perso(contexte, [&](e2e::etat::EtatE2e& etat) {
        return valeur_ou_refus(e2e::ouverture::ouvrir_e2e(etat, a.lire<std::string>("base"), a.lire<std::string>("jeton"),
                                                          a.lire<std::string>("compteId")));
    });
}

ResultatCommande e2e_ouvrir_session(ContexteCommande& contexte, const Arguments&) {
    return avec_espace_perso(contexte, [](e2e::etat::EtatE2e& etat) {
        return valeur_ou_refus(e2e::ouverture::e2e_ouvrir_session(etat));
    });
}

ResultatCommande e2e_effacer_local(ContexteCommande& contexte, const Arguments&) {
    return avec_espace_perso(contexte, [](e2e::etat::EtatE2e& etat) { return nul_ou_refus(e2e::etat::e2e_effacer_local(etat)); });
}

ResultatCommande e2e_envoyer(ContexteCommande& contexte, const Arguments& a) {
    return avec_espace_perso(contexte, [&](e2e::etat::EtatE2e& etat) {
        return valeur_ou_refus(e2e::messages::e2e_envoyer(etat, a.lire<std::string>("conversationId"),
                                                          a.lire<std::string>("texte"), a.lire<bool>("demandeVersInconnu")));
    });
}

ResultatCommande e2e_historique(ContexteCommande& contexte, const Arguments& a) {
    return avec_espace_perso(contexte, [&](e2e::etat::EtatE2e& etat) {
        return valeur_ou_refus(e2e::messages::e2e_historique(etat, a.lire<std::string>("conversationId")));
    });
}

ResultatCommande e2e_chercher(ContexteCommande& contexte, const Arguments& a) {
    return avec_espace_perso(contexte, [&](e2e::etat::EtatE2e& etat) {
        return valeur_ou_refus(e2e::messages::e2e_chercher(etat, a.lire<std::string>("texte")));
    });
}

// attendre is optional and read as one byte, 0 to 255. An absent value is passed on as absent, not
// as 0, and genre_synchronisation keeps the same distinction.
ResultatCommande e2e_synchroniser_long(ContexteCommande& contexte, const Arguments& a) {
    return avec_espace_perso(contexte, [&](e2e::etat::EtatE2e& etat) {
        return valeur_ou_refus(
            e2e::synchronisation::synchroniser_appareil(etat, a.lire<std::optional<std::uint8_t>>("attendre")));
    });
}

namespace {

// Must read `attendre` with the same key and type as e2e_synchroniser_long. An empty optional does
// not equal 0, so an absent value counts as waiting: 0 gives no kind, while absent or 25 gives the
// one kind that waiting passes share.
std::optional<std::string> genre_synchronisation(const Arguments& a) {
    if (a.lire<std::optional<std::uint8_t>>("attendre") == std::uint8_t{0}) return std::nullopt;
    return std::string();
}

ResultatCommande synchronisation_remplacee(const Arguments&) { return e2e::synchronisation::passe_sans_nouveaute(); }

}  // namespace

// A const at namespace scope is private to its source file unless declared extern first, so the
// header's declaration must stay visible here or users of the constant would not link. The
// classing function comes first, the replacement answer second.
const cadre::aiguillage::AttenteLongue ATTENTE_SYNCHRONISATION{&genre_synchronisation, &synchronisation_remplacee};

ResultatCommande e2e_synchroniser(ContexteCommande& contexte, const Arguments&) {
    return avec_espace_perso(contexte, [](e2e::etat::EtatE2e& etat) {
        return valeur_ou_refus(e2e::synchronisation::e2e_synchroniser(etat));
    });
}

ResultatCommande e2e_creer(ContexteCommande& contexte, const Arguments& a) {
    return avec_espace_perso(contexte, [&](e2e::etat::EtatE2e& etat) {
        return valeur_ou_refus(
            e2e::membres::e2e_creer(etat, a.lire<std::string>("conversationId"), a.lire<Textes>("membres")));
    });
}

ResultatCommande e2e_ajouter(ContexteCommande& contexte, const Arguments& a) {
    return avec_espace_perso(contexte, [&](e2e::etat::EtatE2e& etat) {
        return valeur_ou_refus(
            e2e::membres::e2e_ajouter(etat, a.lire<std::string>("conversationId"), a.lire<Textes>("membres")));
    });
}

// Takes a single account where e2e_ajouter takes a list, and answers null on success because the
// operation returns no value.
ResultatCommande e2e_retirer(ContexteCommande& contexte, const Arguments& a) {
    return avec_espace_perso(contexte, [&](e2e::etat::EtatE2e& etat) {
        return nul_ou_refus(
            e2e::membres::e2e_retirer(etat, a.lire<std::string>("conversationId"), a.lire<std::string>("compteId")));
    });
}

ResultatCommande e2e_completer_groupes(ContexteCommande& contexte, const Arguments&) {
    return avec_espace_perso(contexte, [](e2e::etat::EtatE2e& etat) {
        return valeur_ou_refus(e2e::membres::e2e_completer_groupes(etat));
    });
}

ResultatCommande e2e_cle_appel(ContexteCommande& contexte, const Arguments& a) {
    return avec_espace_perso(contexte, [&](e2e::etat::EtatE2e& etat) {
        return valeur_ou_refus(
            e2e::appels::e2e_cle_appel(etat, a.lire<std::string>("conversationId"), a.lire<std::string>("appelId")));
    });
}

// epoque stays optional all the way to the operation, so a page that leaves it out is told apart
// from one that sends 0.
ResultatCommande e2e_cle_appel_synchronisee(ContexteCommande& contexte, const Arguments& a) {
    return avec_espace_perso(contexte, [&](e2e::etat::EtatE2e& etat) {
        return valeur_ou_refus(e2e::appels::e2e_cle_appel_synchronisee(
            etat, a.lire<std::string>("conversationId"), a.lire<std::string>("appelId"),
            a.lire<std::optional<std::uint64_t>>("epoque")));
    });
}

}  // namespace quorlin::commandes::perso
