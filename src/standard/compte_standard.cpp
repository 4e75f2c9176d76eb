/*
 * Checks, stores, replaces and removes the account under which the station registers. A change
 * cleans and validates the account, writes it to the vault, drops what belonged to the old one,
 * updates the shared state under the core's lock and then hands the new account to the engine; a
 * removal follows the same path with an erase. The switchboard account is converted to a SIP
 * account so that both kinds meet the same character and length rules. Both flows settle the vault
 * first, so a refusal there leaves the running state as it was.
 */
#include "standard/compte_standard.hpp"

#include "coeur/construction.hpp"
#include "coeur/etat_interface.hpp"
#include "coeur/inscription.hpp"
#include "coeur/poste.hpp"
#include "coeur/superviseur.hpp"
#include "coffre/reglages.hpp"
#include "commun/texte.hpp"
#include "moteur/commandes.hpp"
#include "moteur/configuration.hpp"
#include "standard/client_standard.hpp"
#include "standard/modeles/chiffre.hpp"
#include "standard/occupant.hpp"

#include <chrono>
#include <system_error>

namespace quorlin::standard::compte_standard {
namespace {

using namespace std::chrono_literals;

// The connection answers every request or ends within its own delay; this only guards against
// a reply that cannot come.
constexpr auto ATTENTE_REPONSE = 60s;

commun::Erreur<std::string> refus(std::string_view texte) { return commun::erreur(std::string(texte)); }

bool contient_un(std::string_view texte, std::string_view interdits) {
    return texte.find_first_of(interdits) != std::string_view::npos;
}

// A tab, an escape or a NUL would cut or bend the engine's account line as a line feed does.
bool interdit(std::string_view texte, std::string_view interdits) {
    return contient_un(texte, interdits) || commun::texte::contient_controle(texte);
}

// The ranges are spelled out in ASCII so that the locale has no say: accents, underscores and
// brackets are refused. An empty host fails too, which rejects ":5070".
bool est_hote(std::string_view hote) {
    if (hote.empty()) return false;
    for (char c : hote)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
            return false;
    return true;
}

// Leading zeros are harmless ("00080" reads as 80), while "0", "65536" and an empty port are
// refused.
bool est_port(std::string_view port) {
    if (port.starts_with('+')) port.remove_prefix(1);
    if (port.empty()) return false;
    std::uint32_t valeur = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        // The bound is checked after each digit, so the value before the multiplication is at most
        // 65535 and the product at most 655359: however long the text, 32 bits cannot overflow.
        valeur = valeur * 10 + static_cast<std::uint32_t>(c - '0');
        if (valeur > 65535) return false;
    }
    return valeur >= 1;
}

// What this process holds for the account being replaced or forgotten goes with it: its occupant
// session and refusal mark, the relay connections and the relay origin held for it.
void oublier_relais_ancien_compte(coeur::coeur::Coeur& coeur, const std::optional<CompteStandard>& ancien) {
    // The origin below is cleared even when no old account was read: obtenir_lien_poste prefers it
    // to the built-in one, so a leftover would send the next account to the previous relay.
    if (ancien) client_standard::oublier_compte_relais(ancien->utilisateur);
    std::lock_guard verrou(coeur.verrou);
    coeur.etat.lien.origine_relais.reset();
}

void supprimer_fichier_poste(const coeur::coeur::Coeur& coeur) {
    // The error_code overload reports a missing or locked file instead of throwing, and the result
    // is dropped: the account change goes on either way.
    std::error_code ignore;
    std::filesystem::remove(coeur.demarrage.dossier / std::string(coeur::construction::FICHIER_POSTE), ignore);
}

}  // namespace

CompteStandard nettoyer_compte_standard(CompteStandard compte) {
    // The view is narrowed step by step: " sip:hote:5070/ " becomes "hote:5070". The prefix match
    // is case-sensitive and nothing is trimmed again after it, so "sip: hote" keeps its space and
    // is refused later by est_hote.
    std::string_view serveur = commun::texte::rogner(compte.serveur);
    if (serveur.starts_with("sips:"))
        serveur.remove_prefix(5);
    else if (serveur.starts_with("sip:"))
        serveur.remove_prefix(4);
    while (serveur.ends_with('/')) serveur.remove_suffix(1);
    // The view points into compte.serveur itself; building a separate string first keeps the
    // source intact while it is replaced.
    compte.serveur = std::string(serveur);
    compte.utilisateur = std::string(commun::texte::rogner(compte.utilisateur));
    return compte;
}

commun::Resultat<void> valider_compte_standard(const CompteStandard& compte) {
    if (compte.serveur.empty() || compte.utilisateur.empty() || compte.motDePasse.empty())
        return refus(STANDARD_INCOMPLET);
    const std::string_view serveur = compte.serveur;
    // The split is at the first colon, so everything after it must be a port: "hote:5070:1" and a
    // bare IPv6 address fail in est_port, and so does "hote:" with nothing behind the colon.
    const auto deux_points = serveur.find(':');
    const bool adresse = deux_points == std::string_view::npos
                             ? est_hote(serveur)
                             : est_hote(serveur.substr(0, deux_points)) && est_port(serveur.substr(deux_points + 1));
    if (!adresse) return refus(SERVEUR_INVALIDE);
    // The converted account serves this check alone and is then discarded; the TCP transport given
    // here is not written into the stored account.
    return valider_compte_sip(
        moteur::configuration::convertir_compte_standard(compte, moteur::configuration::TransportStandard::Tcp));
}

commun::Resultat<void> valider_compte_sip(const CompteSip& compte) {
    // Checks stop at the first failure, so the caller gets one sentence at a time, missing members
    // before lengths and lengths before characters.
    if (commun::texte::rogner(compte.utilisateur).empty() || commun::texte::rogner(compte.domaine).empty())
        return refus(SIP_INCOMPLET);
    // The password is not trimmed, unlike the user and the domain: spaces are legitimate in it,
    // and one made only of spaces counts as present.
    if (compte.motDePasse.empty()) return refus(SIP_SANS_MOT_DE_PASSE);
    // The whole account fits one vault entry and one engine line.
    if (compte.utilisateur.size() > LONGUEUR_IDENTIFIANT_MAX || compte.identifiantAuth.size() > LONGUEUR_IDENTIFIANT_MAX ||
        compte.motDePasse.size() > LONGUEUR_IDENTIFIANT_MAX || compte.nomAffiche.size() > LONGUEUR_IDENTIFIANT_MAX ||
        compte.domaine.size() > LONGUEUR_ADRESSE_MAX || compte.proxy.size() > LONGUEUR_ADRESSE_MAX)
        return refus(CHAMP_TROP_LONG);
    // The space is forbidden here but not in the password or the proxy. The proxy may also hold
    // ";", which the identifiers and the password may not.
    constexpr std::string_view IDENTIFIANT_INTERDIT = " \";<>\r\n";
    if (interdit(compte.utilisateur, IDENTIFIANT_INTERDIT) || interdit(compte.domaine, IDENTIFIANT_INTERDIT) ||
        interdit(compte.identifiantAuth, IDENTIFIANT_INTERDIT))
        return refus(CARACTERE_INTERDIT);
    if (interdit(compte.motDePasse, ";>\"\r\n")) return refus(MOT_DE_PASSE_NON_PRIS_EN_CHARGE);
    if (interdit(compte.proxy, "<>\"\r\n")) return refus(PROXY_INTERDIT);
    if (commun::texte::contient_controle(compte.nomAffiche)) return refus(NOM_AFFICHE_INTERDIT);
    // An empty transport passes as "not chosen". The comparison is exact, so "TLS" in capitals is
    // refused.
    const std::string_view t = compte.transport;
    if (!t.empty() && t != "udp" && t != "tcp" && t != "tls") return refus(TRANSPORT_INCONNU);
    return {};
}

// With the mask given and nothing stored the result is empty, which both validations above refuse
// as a missing password.
std::string mot_de_passe_ou_garde(std::string donne, const std::optional<std::string>& garde) {
    if (donne != coffre::reglages::MASQUE_MOT_DE_PASSE) return donne;
    return garde.value_or(std::string());
}

commun::Resultat<void> changer_compte_standard(const std::shared_ptr<coeur::coeur::Coeur>& coeur, CompteStandard compte) {
    const CompteStandard a = nettoyer_compte_standard(std::move(compte));
    if (auto valide = valider_compte_standard(a); !valide) return valide;
    // Read before the write replaces it: the old user name is the key under which its occupant
    // token and refusal mark are dropped below.
    const auto ancien = coffre::comptes::lire_compte_standard(*coeur->coffre);
    if (auto ecrit = coffre::comptes::ecrire_compte_standard(*coeur->coffre, a); !ecrit) return ecrit;

    oublier_relais_ancien_compte(*coeur, ancien);
    supprimer_fichier_poste(*coeur);
    coeur::poste::oublier_donnees_poste(*coeur);
    // The link's poll task may be asleep between two polls or held by the relay; waking it makes
    // its next turn read the new account at once.
    coeur->signal_lien_standard.reveiller();
    // The new account's station may be shared: its occupant block comes back from the switchboard.
    coeur->taches.lancer([coeur] { (void)occupant::relire_occupants(coeur); });

    // Both are copied under the lock and used after it, so the engine calls below do not run while
    // the state is held.
    std::optional<std::string> ancienne_adresse;
    std::shared_ptr<moteur::pilote::PiloteMoteur> pilote;
    {
        std::lock_guard verrou(coeur->verrou);
        auto& etat = coeur->etat;
        // Taken before noter_adresse_standard records the new account: the re-registration needs
        // the old address to withdraw the old line.
        ancienne_adresse = etat.adresse_standard;
        etat.standard = coeur::inscription::preparer_statut_demarrage({}, a.utilisateur + "@" + a.serveur);
        const bool tls = standard::modeles::chiffre::trouver_bloc_chiffrement(etat.blocs_chiffrement, a.serveur) != nullptr;
        coeur::inscription::noter_adresse_standard(etat, a, tls ? 2 : 0);
        etat.tcp_confirme = false;
        if (etat.moteur) pilote = *etat.moteur;
    }
    coeur::etat_interface::publier_etat(*coeur);

    // Without a running engine there is no old line to withdraw, so starting the supervisor is
    // enough.
    if (!pilote) {
        coeur::superviseur::lancer_superviseur(coeur);
        return {};
    }
    // The engine would keep registering the old line beside the new one.
    coeur::inscription::tache_reinscription_standard(coeur, pilote, ancienne_adresse, a);
    return {};
}

commun::Resultat<void> oublier_compte_standard(const std::shared_ptr<coeur::coeur::Coeur>& coeur) {
    const auto ancien = coffre::comptes::lire_compte_standard(*coeur->coffre);
    // Erased before anything else is touched: on a vault failure the account, its station data and
    // the engine all stay as they are.
    if (auto efface = coeur->coffre->effacer(coffre::coffre::entrees::COMPTE_STANDARD); !efface) return efface;
    oublier_relais_ancien_compte(*coeur, ancien);
    supprimer_fichier_poste(*coeur);
    coeur::poste::oublier_donnees_poste(*coeur);

    // The address and the engine are captured in the same locked block that clears the state, so
    // what is withdrawn below is exactly what the state held at that moment.
    std::optional<std::string> ancienne_adresse;
    bool personnel = false;
    std::shared_ptr<moteur::pilote::PiloteMoteur> pilote;
    {
        std::lock_guard verrou(coeur->verrou);
        auto& etat = coeur->etat;
        ancienne_adresse = etat.adresse_standard;
        etat.standard = {};
        etat.adresse_standard.reset();
        etat.aor_standard.reset();
        personnel = etat.compte_sip_configure;
        if (etat.moteur) pilote = *etat.moteur;
    }

    // Without a noted address the switchboard had no line in the engine, so the engine is left
    // alone.
    if (pilote && ancienne_adresse) {
        // With a personal account the engine must survive, so only the switchboard's line is
        // withdrawn. The wait is bounded by ATTENTE_REPONSE and its outcome ignored, because the
        // account is already gone from the vault and the state.
        if (personnel) {
            (void)pilote->envoyer_commande(moteur::commandes::RetirerCompte{*ancienne_adresse})
                .attendre_pour(ATTENTE_REPONSE);
        } else {
            // Retiring takes two steps: the engine is detached from the state under the lock, then
            // stopped once the lock is released, so other threads can read the state during the
            // stop.
            coeur::superviseur::MoteurRetire arrete;
            {
                std::lock_guard verrou(coeur->verrou);
                arrete = coeur::superviseur::retirer_moteur(coeur->etat);
            }
            coeur::superviseur::arreter_moteur_retire(coeur, std::move(arrete), std::nullopt);
        }
    }
    // Published last, so the page sees the cleared switchboard only once the engine has been dealt
    // with.
    coeur::etat_interface::publier_etat(*coeur);
    return {};
}

}  // namespace quorlin::standard::compte_standard
