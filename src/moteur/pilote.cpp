/*
 * Starts the engine as a child process, connects to its control port and stops it again.
 * demarrer_moteur_baresip checks the program, launches it, records its process id and connects,
 * then hands the child and the request sender to a MoteurBaresip, returned with the receiving end
 * of the events. Both ways of stopping go through demander_arret_moteur, which takes the child out
 * under a mutex, so at most one caller gets to end it.
 */
#include "moteur/pilote.hpp"

#include "moteur/orphelins.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <thread>
#include <utility>

namespace quorlin::moteur::pilote {

namespace {

using namespace std::chrono_literals;
using plateforme::processus::Enfant;

constexpr auto PAS_SONDAGE = 20ms;
// Serves twice: as the time to quit before a kill in arreter_moteur, and as the wait after the
// kill in arreter_moteur_et_attendre.
constexpr auto GRACE_APRES_QUIT = 1s;

// Reaping blocks until the kill takes effect; a child stuck past its kill is reaped by a task of
// its own so that the caller's bound holds.
void recolter_plus_tard(Enfant enfant) {
    // The task shares ownership of the child, and assigning an empty Enfant releases it there
    // rather than on the caller's thread.
    auto partage = std::make_shared<Enfant>(std::move(enfant));
    commun::taches::lancer_tache([partage] { *partage = Enfant{}; });
}

}  // namespace

// These defaults ignore their arguments: true here, false or 0 for the four below.
bool PiloteMoteur::reseau_change(const std::optional<std::string>&) { return true; }
bool PiloteMoteur::reinscrire_pendant_sonnerie(const std::optional<std::string>&) { return false; }
bool PiloteMoteur::sonder_flux_sip(const std::string&, const std::string&) { return false; }
std::uint8_t PiloteMoteur::etat_sonde_flux() { return 0; }
bool PiloteMoteur::reinscrire_connexions_neuves(const std::optional<std::string>&) { return false; }

MoteurBaresip::MoteurBaresip(std::filesystem::path dossier,
                             connexion::EmetteurRequetes requetes, Enfant processus)
    : dossier_(std::move(dossier)), processus_(std::move(processus)), requetes_(std::move(requetes)) {}

// After an explicit stop the child is already gone, so this only sends one more "quit".
MoteurBaresip::~MoteurBaresip() { arreter_moteur(); }

commandes::ReponseMoteur MoteurBaresip::envoyer_commande(commandes::CommandeMoteur commande) {
    return commandes::traduire_commande_moteur(requetes_, std::move(commande));
}

std::optional<Enfant> MoteurBaresip::demander_arret_moteur() {
    // The reply to "quit" is not awaited: its waiting end is dropped at once.
    (void)commandes::envoyer_requete(requetes_, {{"quit", ""}});
    std::optional<Enfant> enfant;
    {
        std::lock_guard verrou(verrou_processus_);
        // The swap leaves processus_ empty, so a second or concurrent stop finds nothing. The lock
        // covers only this exchange; the waiting is done outside it.
        enfant.swap(processus_);
    }
    if (!enfant || !*enfant) return std::nullopt;
    std::error_code ignore;
    // Reached only by the caller that obtained the child, so a repeated stop cannot delete the id
    // of an engine started since in the same folder.
    std::filesystem::remove(dossier_ / orphelins::FICHIER_PID, ignore);
    return enfant;
}

void MoteurBaresip::arreter_moteur() {
    auto enfant = demander_arret_moteur();
    if (!enfant) return;
    // Give the engine a second to quit on its own, off the caller's thread; releasing the child
    // kills what is left of its group and reaps it.
    auto partage = std::make_shared<Enfant>(std::move(*enfant));
    commun::taches::lancer_tache([partage] {
        if (!partage->attendre_fin(GRACE_APRES_QUIT, PAS_SONDAGE)) partage->tuer();
        *partage = Enfant{};
    });
}

void MoteurBaresip::arreter_moteur_et_attendre(std::chrono::milliseconds delai) {
    auto enfant = demander_arret_moteur();
    if (!enfant) return;
    if (!enfant->attendre_fin(delai, PAS_SONDAGE)) {
        enfant->tuer();
        // The wait after the kill is bounded too: a `delai` of 2000 ms makes the two waits add up
        // to about 3 s, after which the reaping moves to a task.
        if (!enfant->attendre_fin(GRACE_APRES_QUIT, PAS_SONDAGE)) {
            recolter_plus_tard(std::move(*enfant));
            return;
        }
    }
}

std::filesystem::path executable_moteur(const char* variable, const std::filesystem::path& a_cote) {
    // A variable that is set but empty counts as unset.
    if (variable != nullptr && *variable != '\0') return variable;
    return a_cote;
}

commun::Resultat<void> verifier_executable_moteur(const std::filesystem::path& executable) {
    // stat follows links, so a link to a program is accepted. S_ISREG is needed because a folder
    // can pass the X_OK test.
    struct stat etat {};
    const bool utilisable = executable.is_absolute() && ::stat(executable.c_str(), &etat) == 0 &&
                            S_ISREG(etat.st_mode) && ::access(executable.c_str(), X_OK) == 0;
    if (!utilisable) return commun::erreur("moteur SIP introuvable (" + executable.string() + ")");
    return {};
}

commun::Resultat<MoteurDemarre> demarrer_moteur_baresip(const std::filesystem::path& executable,
                                                        const std::filesystem::path& dossier,
                                                        std::uint16_t port_controle,
                                                        connexion::OptionsConnexion options) {
    if (auto verifie = verifier_executable_moteur(executable); !verifie)
        return commun::erreur(std::move(verifie).erreur());
    auto enfant = plateforme::processus::lancer(executable, {"-f", dossier.string()});
    if (!enfant) return commun::erreur("démarrage du moteur SIP impossible : " + enfant.erreur());
    // Written before connecting, so that if this run dies during the connection the next one can
    // still find the engine.
    orphelins::ecrire_pid_moteur(dossier, enfant->pid());

    options.groupe_moteur = enfant->pid();
    auto flux = connexion::connecter_port_controle(port_controle, options.groupe_moteur);
    if (!flux) {
        std::error_code ignore;
        // The child is killed on return, so its id must not stay behind.
        std::filesystem::remove(dossier / orphelins::FICHIER_PID, ignore);
        return commun::erreur(std::move(flux).erreur());   // releasing the child kills it
    }

    auto [emetteur_evenements, evenements] = commun::taches::canal<protocole::EvenementMoteur>();
    auto requetes = connexion::lancer_connexion_moteur(std::move(*flux), std::move(emetteur_evenements), options);
    // Ownership of the child passes to the driver here, after the last use of its pid; from now on
    // the driver's destructor stops the engine.
    auto pilote = std::make_shared<MoteurBaresip>(dossier, std::move(requetes), std::move(*enfant));
    return MoteurDemarre{std::move(pilote), std::move(evenements)};
}

}  // namespace quorlin::moteur::pilote
