/*
 * Answers the page's commands for linking a device, for the backup and its recovery code, and for
 * QR pictures. The linking and backup commands go through `apres_confirmation`, which opens the
 * personal space, asks the user when it was given a reason, and only then runs the command's own
 * lambda on the state. Drawing and reading a QR picture skip that path and need no state. Results
 * leave as a value or a refusal, or as null or a refusal when there is nothing to hand back.
 */
#include "commandes/perso_liaison.hpp"

#include "cadre/pont.hpp"
#include "commandes/outils.hpp"
#include "e2e/liaison.hpp"
#include "e2e/sauvegarde.hpp"
#include "natif/qr.hpp"
#include "natif/securite.hpp"

#include <memory>
#include <optional>
#include <string>

namespace quorlin::commandes::perso_liaison {
namespace {

using outils::nul_ou_refus;
using outils::valeur_ou_refus;
using Option = std::optional<std::string>;

// The personal space's state (shared with a command still running at exit), after the user's
// identity confirmation when `raison` names one: a refusal ends the command before anything else
// happens; a machine without any lock, where nobody can be asked, gets the notice and goes on.
template <class F>
ResultatCommande apres_confirmation(ContexteCommande& contexte, std::optional<std::string_view> raison, F&& corps) {
    // The return type is spelled out because the branches give different types, an error here and
    // whatever `corps` returns there; deduction would not compile.
    return outils::avec_espace_perso(contexte, [&](e2e::etat::EtatE2e& etat) -> ResultatCommande {
        if (raison) {
            auto confirme = natif::securite::confirmer_par_biometrie(contexte.application.natif, *raison);
            // `confirme` has three outcomes: an error stops here with its text, false sends the
            // notice to the windows and falls through, true falls through silently.
            if (!confirme) return commun::erreur(std::move(confirme).erreur());
            if (!*confirme) cadre::pont::emettre_message_fenetres(contexte.application, natif::securite::AVIS_SANS_VERROUILLAGE);
        }
        return corps(etat);
    });
}

}  // namespace

ResultatCommande e2e_attente_ajout(ContexteCommande& contexte, const Arguments&) {
    return apres_confirmation(contexte, std::nullopt, [](e2e::etat::EtatE2e& etat) {
        return valeur_ou_refus(e2e::liaison::e2e_attente_ajout(etat));
    });
}

ResultatCommande e2e_demandes_ajout(ContexteCommande& contexte, const Arguments&) {
    return apres_confirmation(contexte, std::nullopt, [](e2e::etat::EtatE2e& etat) {
        return valeur_ou_refus(e2e::liaison::e2e_demandes_ajout(etat));
    });
}

ResultatCommande e2e_autoriser_appareil(ContexteCommande& contexte, const Arguments& a) {
    // All three are optional and passed on as they came, so choosing between a scanned text and a
    // request with its code is left to the linking module. They are read before the user is asked
    // to confirm.
    const auto qr = a.lire<Option>("qr"), demande = a.lire<Option>("demandeId"), code = a.lire<Option>("codeLiaison");
    return apres_confirmation(contexte, e2e::liaison::RAISON_AUTORISER, [&](e2e::etat::EtatE2e& etat) {
        return nul_ou_refus(e2e::liaison::e2e_autoriser_appareil(etat, qr, demande, code));
    });
}

ResultatCommande e2e_refuser_appareil(ContexteCommande& contexte, const Arguments& a) {
    return apres_confirmation(contexte, std::nullopt, [&](e2e::etat::EtatE2e& etat) {
        return nul_ou_refus(e2e::liaison::e2e_refuser_appareil(etat, a.lire<std::string>("demandeId")));
    });
}

ResultatCommande e2e_nouveau_code(ContexteCommande& contexte, const Arguments&) {
    return apres_confirmation(contexte, e2e::sauvegarde::RAISON_NOUVEAU_CODE, [](e2e::etat::EtatE2e&) {
        // The state goes unused: the code is generated without it and returned to the page.
        // `e2e_sauvegarder` takes its code as an argument, so the page has to send one back.
        return valeur_ou_refus(commun::Resultat<std::string>(e2e::sauvegarde::generer_code_secours()));
    });
}

ResultatCommande e2e_sauvegarder(ContexteCommande& contexte, const Arguments& a) {
    return apres_confirmation(contexte, e2e::sauvegarde::RAISON_SAUVEGARDER, [&](e2e::etat::EtatE2e& etat) {
        // The code is read inside the lambda, hence only once the confirmation has let the command
        // go on.
        return nul_ou_refus(e2e::sauvegarde::e2e_sauvegarder(etat, a.lire<std::string>("code")));
    });
}

ResultatCommande e2e_restaurer(ContexteCommande& contexte, const Arguments& a) {
    // The recovery code is the proof: a device without the account's keys asks no confirmation.
    return apres_confirmation(contexte, std::nullopt, [&](e2e::etat::EtatE2e& etat) {
        return valeur_ou_refus(e2e::sauvegarde::e2e_restaurer(etat, a.lire<std::string>("code")));
    });
}

ResultatCommande dessiner_qr(ContexteCommande&, const Arguments& a) {
    return valeur_ou_refus(natif::qr::dessiner_qr_page(a.lire<std::string>("texte")));
}

ResultatCommande lire_qr_image(ContexteCommande&, const Arguments& a) {
    return valeur_ou_refus(natif::qr::lire_qr_page(a.lire<std::string>("contenu")));
}

}  // namespace quorlin::commandes::perso_liaison
