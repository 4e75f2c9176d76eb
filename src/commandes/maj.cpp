/*
 * Looks for a new version, installs it and restarts the program, each on a request from the page.
 * verifier answers an offer or null; telecharger_et_installer takes nothing from that offer, and
 * sets the maj_installee flag by which relancer chooses the program to start. The restart is only
 * prepared here: the path is stored in the application, which is then told to quit.
 */
#include "commandes/maj.hpp"

#include "cadre/entrees_bureau.hpp"
#include "commun/journaliseur.hpp"
#include "plateforme/mise_a_jour.hpp"

#include <unistd.h>

namespace quorlin::commandes::maj {
namespace {

constexpr std::string_view CIBLE = "quorlin_ruziz_lib::commandes::maj";

namespace mise_a_jour = plateforme::mise_a_jour;

}  // namespace

ResultatCommande verifier(ContexteCommande& contexte, const Valeur& arguments) {
    const auto& reglages = contexte.application.reglages_maj;
    // The page's own periodic look: a copy that cannot install what it finds (a system package, a
    // build tree) is updated the way it was installed, so it asks no server and offers nothing.
    const bool automatique = arguments.is_object() && arguments.contains("automatique") &&
                             arguments["automatique"] == Valeur(true);
    // The two optionals are tested before they are dereferenced; a missing one counts as a copy
    // that cannot install. A request without automatique set to true skips this test and goes on
    // to the search.
    if (automatique && (!reglages.dossier_installation || !reglages.programme ||
                        !mise_a_jour::lance_depuis_la_courante(*reglages.dossier_installation, *reglages.programme)))
        return Valeur(nullptr);
    const auto version_locale = contexte.application.contexte().version;
    auto offre = mise_a_jour::chercher(reglages, version_locale);
    if (!offre) {
        // Shown on the page only when the user asked; always kept here, for an offline phone too.
        commun::journaliseur::journal_avert(CIBLE, "recherche de mise à jour impossible : {}", offre.erreur());
        return commun::erreur(std::move(offre).erreur());
    }
    // The result carries a failure, while the optional inside it is empty when there is nothing to
    // offer; that case answers null and is no error.
    if (!*offre) return Valeur(nullptr);
    Valeur reponse = Valeur::object();
    reponse["version"] = (*offre)->version;
    reponse["versionLocale"] = std::string(version_locale);
    reponse["notes"] = (*offre)->notes;
    reponse["date"] = (*offre)->date;
    return reponse;
}

ResultatCommande telecharger_et_installer(ContexteCommande& contexte, const Valeur&) {
    auto& application = contexte.application;
    auto installee = mise_a_jour::telecharger_et_installer(application.reglages_maj, application.contexte().version);
    if (!installee) {
        commun::journaliseur::journal_avert(CIBLE, "mise à jour refusée : {}", installee.erreur());
        return commun::erreur(std::move(installee).erreur());
    }
    application.maj_installee = true;
    commun::journaliseur::journal_info(CIBLE, "version {} installée", *installee);
    Valeur reponse = Valeur::object();
    reponse["version"] = std::move(installee).valeur();
    return reponse;
}

ResultatCommande relancer(ContexteCommande& contexte, const Valeur&) {
    auto& application = contexte.application;
    std::optional<std::filesystem::path> programme;
    const auto& installation = application.reglages_maj.dossier_installation;
    // After an update in this session the program is looked up in the installation folder;
    // otherwise, or with no such folder, programme_courant gives it.
    if (application.maj_installee && installation)
        programme = mise_a_jour::programme_courant_installe(*installation);
    else
        programme = cadre::entrees_bureau::programme_courant();
    // Checked before quitting: once the program has closed, it could no longer tell the page that
    // nothing can be started.
    if (!programme || ::access(programme->c_str(), X_OK) != 0)
        return commun::erreur("Quorlin Ruziz ne trouve pas le programme à relancer : relancez-le vous-même.");
    application.relance = std::move(programme);
    application.quitter(0);
    return Valeur(nullptr);
}

}  // namespace quorlin::commandes::maj
