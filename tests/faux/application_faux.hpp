#pragma once
// An application over the recording desktop, with the program's own context, and the page's side
// of a call: what the page gets back for one message of its bridge.

#include "cadre/application.hpp"
#include "cadre/configuration.hpp"
#include "faux/bureau_faux.hpp"
#include "faux/dossier_temporaire.hpp"
#include "faux/environnement.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace quorlin::faux {

struct ApplicationFaux {
    using Reponse = std::pair<bool, std::string>;   // {resolved, the JSON the page gets}

    // Launch at log-on (a settings change) writes to the test's own folder, never the user's.
    DossierTemporaire configuration_utilisateur;
    VariableEnvironnement xdg_config{"XDG_CONFIG_HOME", configuration_utilisateur.chemin().string()};

    BureauFaux bureau;
    cadre::configuration::ContexteApplication contexte =
        cadre::configuration::construire_contexte(cadre::fichiers_page::table_page());
    cadre::application::Application application{bureau, contexte};

    // The bridge's message, handled as the page's call from `fenetre`; waits for the answer.
    Reponse appeler(const std::string& message, std::string fenetre = "main");
    // {"commande": nom, "args": args}
    Reponse commande(const std::string& nom, const std::string& args = "{}",
                     std::string fenetre = "main");

    static Reponse rejet(std::string_view texte);
    static Reponse resolu(std::string json) { return {true, std::move(json)}; }
};

}  // namespace quorlin::faux
