// The program itself, pointed at the repository's fake services instead of the built-in ones, for
// scripts/essayer-sur-faux.sh: anyone can see the office views without real services. Never
// installed: the product trusts no certificate and no address it was not built with.
//
// Read from the environment before the program starts, all optional:
//   QR_SUR_FAUX_APPAIRAGE    the pairing address (the fake switchboard's), also the relay's origin
//   QR_SUR_FAUX_AC           the PEM file of the certificates to trust instead of the system's
//   QR_SUR_FAUX_POSTE        "serveur utilisateur motDePasse": a switchboard account the station
//                            holds already, written to the vault as pairing would
//   QR_SUR_FAUX_CLE_CABINET  the office service's API key, kept in the vault as the Cabinet view
//                            keeps it
// The vault is the session's: the script runs this in a session of its own.

#include "cadre/demarrage.hpp"
#include "coffre/coffre.hpp"
#include "coffre/comptes.hpp"
#include "commandes/table.hpp"
#include "standard/client_standard.hpp"

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

namespace {

std::string variable_sur_faux(const char* nom) {
    const char* valeur = std::getenv(nom);
    return valeur != nullptr ? valeur : "";
}

int refuser_sur_faux(const std::string& texte) {
    std::cerr << "quorlin-ruziz-sur-faux : " << texte << "\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quorlin;
    auto configuration = standard::client_standard::configuration_standard();
    if (const auto adresse = variable_sur_faux("QR_SUR_FAUX_APPAIRAGE"); !adresse.empty())
        configuration.adresse_appairage = adresse;
    if (const auto ac = variable_sur_faux("QR_SUR_FAUX_AC"); !ac.empty()) configuration.fichier_ac = ac;
    standard::client_standard::definir_configuration_standard(configuration);

    const auto poste = variable_sur_faux("QR_SUR_FAUX_POSTE");
    const auto cle = variable_sur_faux("QR_SUR_FAUX_CLE_CABINET");
    if (!poste.empty() || !cle.empty()) {
        coffre::coffre::CoffreSysteme coffre;
        if (!poste.empty()) {
            std::istringstream champs(poste);
            coffre::comptes::CompteStandard compte;
            if (!(champs >> compte.serveur >> compte.utilisateur >> compte.motDePasse))
                return refuser_sur_faux("QR_SUR_FAUX_POSTE attend « serveur utilisateur motDePasse ».");
            if (auto ecrit = coffre::comptes::ecrire_compte_standard(coffre, compte); !ecrit)
                return refuser_sur_faux(ecrit.erreur());
        }
        if (!cle.empty())
            if (auto ecrit = coffre.ecrire(coffre::coffre::entrees::VELMORAND_IDENTIFICATION, cle); !ecrit)
                return refuser_sur_faux(ecrit.erreur());
    }
    commandes::table::brancher_commandes();
    return cadre::demarrage::demarrer_application(argc, argv);
}
