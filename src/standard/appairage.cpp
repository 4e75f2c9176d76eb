/*
 * Turns a typed pairing code into an installed station. The code is normalised and posted to the
 * pairing address, then the answer's version and account are checked before the core is touched.
 * Installation follows a fixed order: encryption blocks, account, station record, published state,
 * directory, and last the relayed Velmorand pairing. A failure up to the account ends the pairing
 * with an error; later ones are logged or carried inside the reply. A code the switchboard refuses
 * gets a second try with the core's cabinet service. The state shared here is the core's, under
 * its lock, and the installed directory function.
 */
#include "standard/appairage.hpp"

#include "coeur/cabinet.hpp"
#include "coeur/chiffrement.hpp"
#include "coeur/construction.hpp"
#include "coeur/etat_interface.hpp"
#include "coeur/evenements.hpp"
#include "coeur/sauvegardes.hpp"
#include "coffre/fichier_local.hpp"
#include "commun/journaliseur.hpp"
#include "commun/taches.hpp"
#include "commun/texte.hpp"
#include "standard/client_standard.hpp"
#include "standard/compte_standard.hpp"

#include <mutex>

namespace quorlin::standard::appairage {
namespace {

using namespace std::chrono_literals;
namespace http = commun::http;
namespace json = commun::json;
namespace cs = client_standard;

constexpr std::string_view CIBLE = "quorlin_ruziz_lib::coeur::poste";
// Digits and capitals without I, L, O and U. The first three are turned into 1 or 0 before the
// look-up, so U is the one letter that refuses the code characters.
constexpr std::string_view ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::size_t NOM_MAX = 60;

// Never deleted, so the holder stays usable by a task still running while static objects are
// destroyed.
commun::taches::Installe<InstallationAnnuaire>& installation_annuaire() {
    static auto* const instance = new commun::taches::Installe<InstallationAnnuaire>();
    return *instance;
}

commun::Erreur<std::string> refus(std::string_view texte) { return commun::erreur(std::string(texte)); }

// The configuration and the account it names, once both are acceptable.
struct Recue {
    ConfigurationRecue configuration;
    // Cleaned copy of the configuration's serveur, identifiant and motDePasse; the installation
    // uses this one, not the raw members.
    coffre::comptes::CompteStandard compte;
};

// One POST of the code to the built-in pairing address; the answer read as a configuration.
commun::Resultat<Recue> demander_configuration(const std::string& code, const std::optional<std::string>& nom) {
    json::Valeur corps = json::Valeur::object();
    corps["code"] = code;
    // Without a usable name the member is left out altogether, not sent empty.
    if (nom) corps["nom"] = *nom;
    http::Requete requete;
    requete.methode = "POST";
    requete.url = cs::configuration_standard().adresse_appairage;
    requete.entetes.ajouter("content-type", "application/json");
    requete.corps_texte(json::ecrire(corps));
    auto reponse = creer_client_appairage()->executer(std::move(requete));
    if (!reponse) return refus(SERVICE_MUET);

    const std::string texte = cs::decoder_utf8_remplace(reponse->texte());
    // A 404 whose body is not JSON is taken as coming from something other than the pairing
    // service, so the code is not blamed. A 404 with a JSON body goes on to the next line and
    // becomes CODE_INVALIDE.
    if (reponse->statut == 404 && !json::analyser(texte)) return refus(RELAIS_ETRANGER);
    if (reponse->statut < 200 || reponse->statut > 299) return commun::erreur(message_statut_appairage(reponse->statut));

    auto configuration = json::lire<ConfigurationRecue>(texte);
    if (!configuration) return refus(REPONSE_ILLISIBLE);
    // Only version 1 is understood: any other number refuses the whole answer before its account
    // is looked at.
    if (configuration->version != 1) return refus(VERSION_ANCIENNE);
    Recue recue{std::move(configuration).valeur(), {}};
    // Cleaning comes before validation, so what is validated is exactly what will be stored.
    recue.compte = compte_standard::nettoyer_compte_standard(
        {recue.configuration.serveur, recue.configuration.identifiant, recue.configuration.motDePasse});
    if (auto valide = compte_standard::valider_compte_standard(recue.compte); !valide)
        return commun::erreur(valide.erreur());
    return recue;
}

// The answer's own chiffrement member wins; the directory is searched only when that member is
// absent or unreadable. The member is wrapped again under its key because the same reader is also
// given the whole directory object.
std::optional<standard::modeles::chiffre::BlocChiffrement> bloc_recu(const ConfigurationRecue& configuration) {
    std::optional<standard::modeles::chiffre::BlocChiffrement> bloc;
    if (configuration.chiffrement)
        bloc = standard::modeles::chiffre::bloc_chiffrement_depuis_json(json::Valeur{{"chiffrement", *configuration.chiffrement}});
    if (!bloc && configuration.annuaire) bloc = standard::modeles::chiffre::bloc_chiffrement_depuis_json(*configuration.annuaire);
    return bloc;
}

// The values are matched by position, so their order must follow FichePoste's members. Several
// neighbours share a type (three strings, two lists), and a swap would still compile.
FichePoste fiche_recue(const ConfigurationRecue& c) {
    return {c.cabinet, c.libelle, c.nomTransfert, c.agences, c.cabinets, c.transfertsSeulement, c.mobile};
}

// The task holds its own shared pointer, which keeps the core alive until the re-read ends. Its
// result is dropped: the pairing does not wait for it.
void lancer_relecture_annuaire(const std::shared_ptr<coeur::coeur::Coeur>& coeur) {
    coeur->taches.lancer([coeur] { (void)coeur::evenements::relire_annuaire_standard(coeur); });
}

void installer_annuaire(const std::shared_ptr<coeur::coeur::Coeur>& coeur, const ConfigurationRecue& configuration) {
    std::optional<standard::modeles::annuaire::AnnuairePostes> annuaire;
    if (configuration.annuaire) annuaire = standard::modeles::annuaire::lire_annuaire_postes(*configuration.annuaire);
    // Taken as a local copy, then tested: calling an empty std::function would throw. No
    // installer, no directory or an unreadable one all lead to the re-read.
    const InstallationAnnuaire installer = installation_annuaire().lire();
    if (!annuaire || !installer) {
        lancer_relecture_annuaire(coeur);
        return;
    }
    // A stun the directory already carries is kept; the answer's reseau member only fills the gap.
    if (!annuaire->stun && configuration.reseau)
        annuaire->stun = standard::modeles::annuaire::lire_stun_configuration(json::Valeur{{"reseau", *configuration.reseau}});
    installer(coeur, std::move(*annuaire));
}

// The office name the pairing stored, or else the relay's when it gives one.
ResultatVelmorand resultat_velmorand(coeur::coeur::Coeur& coeur, std::optional<std::string> cabinet) {
    // An empty name from the relay counts as no name, so the reply never shows a blank one from
    // it.
    if (cabinet && cabinet->empty()) cabinet.reset();
    std::lock_guard verrou(coeur.verrou);
    return {true, coeur.etat.velmorand.velmorand_cabinet ? coeur.etat.velmorand.velmorand_cabinet : std::move(cabinet),
            std::nullopt};
}

// The office-service pairing the switchboard relays, when it gives a usable code and an https
// address.
std::optional<ResultatVelmorand> appairer_relais_velmorand(const std::shared_ptr<coeur::coeur::Coeur>& coeur,
                                                           const std::optional<RelaisVelmorand>& relais) {
    const auto& service = coeur->demarrage.cabinet;
    // None means nothing was tried; a result with appaire false means it was tried and failed,
    // with the text to show. The switchboard pairing stands in both cases.
    if (!relais || !service) return std::nullopt;
    const auto code = normaliser_code_velmorand(relais->code);
    const auto origine = coeur::cabinet::valider_adresse_cabinet(relais->domaine);
    // The https test is made on the validated origin, not on the received text, so an address
    // accepted under another scheme still stops here.
    if (!code || !origine || !origine->starts_with("https://")) {
        commun::journaliseur::journal_avert(CIBLE, "velmorand : appairage relayé par le standard illisible");
        return ResultatVelmorand{false, std::nullopt, std::string(RELAIS_VELMORAND_ILLISIBLE)};
    }
    auto appaire = service->appairer(coeur, *origine, *code);
    if (!appaire) return ResultatVelmorand{false, std::nullopt, std::move(appaire).erreur()};
    return resultat_velmorand(*coeur, relais->cabinet);
}

}  // namespace

std::optional<std::string> normaliser_code_appairage(std::string_view texte) {
    // Counted in bytes before any decoding, which bounds the work on pasted text.
    if (texte.size() > 64) return std::nullopt;
    std::string propre;
    for (std::size_t position = 0; position < texte.size();) {
        const char32_t c = commun::texte::lire_caractere(texte, position);
        // Only the ASCII hyphen is skipped; a typographic dash is above 0x7F and refuses the code.
        if (commun::texte::est_espace(c) || c == U'-') continue;
        // Anything outside ASCII, a bad byte included, refuses the code.
        if (c > 0x7F) return std::nullopt;
        char a = static_cast<char>(c);
        if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
        propre += a;
    }
    std::string prefixe;
    std::string corps;
    // Only ASCII is left, so bytes are characters. Eight are a bare code, eleven a three-character
    // prefix and a code: "nox a73b-k9qx" becomes NOXA73BK9QX, split into NOX and A73BK9QX, and
    // comes out as NOX-A73B-K9QX.
    if (propre.size() == 8) {
        corps = propre;
    } else if (propre.size() == 11) {
        prefixe = propre.substr(0, 3);
        corps = propre.substr(3);
    } else {
        return std::nullopt;
    }
    // The look-alikes are replaced before the alphabet test, which would otherwise refuse them.
    // The prefix is left out of this loop: NOX must not become N0X.
    for (char& c : corps) {
        if (c == 'I' || c == 'L') c = '1';
        if (c == 'O') c = '0';
        if (ALPHABET.find(c) == std::string_view::npos) return std::nullopt;
    }
    if (prefixe.empty()) return corps;
    for (char c : prefixe)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return std::nullopt;
    return prefixe + "-" + corps.substr(0, 4) + "-" + corps.substr(4);
}

// Works byte by byte: the bytes of an accented letter match no range and are dropped, where the
// switchboard's reading would refuse the code.
std::optional<std::string> normaliser_code_velmorand(std::string_view texte) {
    std::string code;
    for (char c : texte) {
        if (c >= 'a' && c <= 'z') code += static_cast<char>(c - 'a' + 'A');
        else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) code += c;
    }
    if (code.size() != 8) return std::nullopt;
    return code;
}

std::optional<std::string> nettoyer_nom_poste(std::string_view texte) {
    std::string joint;
    for (auto mot : commun::texte::mots(texte)) {
        if (!joint.empty()) joint += ' ';
        joint += mot;
    }
    std::string sans_controle;
    // Copies the bytes from debut to position for each character kept, so a multi-byte character
    // passes through whole.
    for (std::size_t position = 0, debut = 0; position < joint.size(); debut = position) {
        const char32_t c = commun::texte::lire_caractere(joint, position);
        if (!commun::texte::est_controle(c)) sans_controle.append(joint, debut, position - debut);
    }
    // Trimmed after the cut: the sixtieth character may be a space, or a removed control character
    // may have left one at an edge.
    const std::string_view nom = commun::texte::rogner(commun::texte::premiers_caracteres(sans_controle, NOM_MAX));
    if (nom.empty()) return std::nullopt;
    return std::string(nom);
}

std::shared_ptr<http::Client> creer_client_appairage() { return cs::construire_client_http_standard(10s, false); }

// 400 and 404 both blame the code. A status without a text of its own, a redirection or a 500 for
// instance, reads as a silent service.
std::string message_statut_appairage(std::uint16_t statut) {
    if (statut == 400 || statut == 404) return std::string(CODE_INVALIDE);
    if (statut == 429) return std::string(TROP_D_ESSAIS);
    return std::string(SERVICE_MUET);
}

// Recognises a refusal by its text, so both constants must reach the caller unaltered, with
// nothing added around them.
bool est_refus_code_appairage(std::string_view texte) { return texte == CODE_INVALIDE || texte == RELAIS_ETRANGER; }

commun::Resultat<void> ecrire_fiche_poste(const std::filesystem::path& chemin, const FichePoste& fiche) {
    return coffre::fichier_local::ecrire_fichier_atomique(chemin, json::ecrire_joli(fiche));
}

void definir_installation_annuaire(InstallationAnnuaire installation) {
    installation_annuaire().installer(std::move(installation));
}

commun::Resultat<ReponseAppairage> appairer_poste(const std::shared_ptr<coeur::coeur::Coeur>& coeur, std::string_view code,
                                                  std::optional<std::string_view> nom) {
    const auto normalise = normaliser_code_appairage(code);
    if (!normalise) return refus(PAS_UN_CODE);
    auto recue = demander_configuration(*normalise, nom ? nettoyer_nom_poste(*nom) : std::nullopt);
    if (!recue) {
        // A code the switchboard does not know may be the office service's own.
        const auto code_velmorand = normaliser_code_velmorand(code);
        // Read again from the typed text, because the first reading has replaced letters: ABOL1234
        // went to the switchboard as AB011234 but must reach the service as ABOL1234. An
        // eleven-character code, a silent service or too many tries keeps its first error.
        if (!est_refus_code_appairage(recue.erreur()) || !code_velmorand) return commun::erreur(std::move(recue).erreur());
        // The office service's own refusal would speak of its own codes to someone who typed a
        // switchboard code: the switchboard's text stands.
        const auto& service = coeur->demarrage.cabinet;
        if (!service || !service->appairer(coeur, service->adresse_publique(), *code_velmorand))
            return refus(CODE_INVALIDE);
        auto velmorand = resultat_velmorand(*coeur, {});
        return ReponseAppairage{.cabinet = velmorand.cabinet.value_or(std::string()),
                                .libelle = {},
                                .agences = {},
                                .standard = false,
                                .velmorand = std::move(velmorand),
                                .lignes = {}};
    }
    const auto& configuration = recue->configuration;
    const auto& compte = recue->compte;

    // Everything received has been checked: now the new configuration goes in. The encryption
    // block comes first so that the account registers with the trust it brings; the blocks held
    // before are put back when the account cannot be stored.
    std::vector<standard::modeles::chiffre::BlocChiffrement> blocs_avant;
    {
        std::lock_guard verrou(coeur->verrou);
        blocs_avant = coeur->etat.blocs_chiffrement;
    }
    const auto fichier_blocs = coeur->demarrage.dossier / std::string(coeur::chiffrement::FICHIER_BLOCS);
    std::error_code ignore;
    // Noted before the new block is adopted, since afterwards a file created by the adoption could
    // not be told from an older one.
    const bool fichier_blocs_avant = std::filesystem::exists(fichier_blocs, ignore);
    if (auto bloc = bloc_recu(configuration))
        coeur::chiffrement::adopter_bloc_chiffrement(coeur, *bloc, compte.serveur, compte.utilisateur, false);
    if (auto change = compte_standard::changer_compte_standard(coeur, compte); !change) {
        bool remis = false;
        {
            std::lock_guard verrou(coeur->verrou);
            // Compared before the old list is moved back. When the blocks did not change, the file
            // is left alone.
            remis = coeur->etat.blocs_chiffrement != blocs_avant;
            coeur->etat.blocs_chiffrement = std::move(blocs_avant);
        }
        // The same blocks give the same file; a file that was not there goes again.
        if (remis && fichier_blocs_avant) (void)coeur::sauvegardes::sauvegarder_blocs_chiffrement(*coeur);
        if (remis && !fichier_blocs_avant) std::filesystem::remove(fichier_blocs, ignore);
        return commun::erreur(change.erreur());
    }

    const FichePoste fiche = fiche_recue(configuration);
    // The account is already in place, so a record that cannot be written is only logged; the copy
    // in the state is set all the same.
    if (auto ecrit = ecrire_fiche_poste(coeur->demarrage.dossier / std::string(coeur::construction::FICHIER_POSTE), fiche);
        !ecrit)
        commun::journaliseur::journal_avert(CIBLE, "standard : fiche du poste non écrite ({})", ecrit.erreur());
    {
        std::lock_guard verrou(coeur->verrou);
        coeur->etat.standard.fiche = fiche;
    }
    coeur::etat_interface::publier_etat(*coeur);
    installer_annuaire(coeur, configuration);
    commun::journaliseur::journal_info(CIBLE, "standard : poste appairé");

    // The members are initialised in the order written, so the relayed pairing runs here, after
    // the switchboard side is installed. Its failure travels in velmorand and standard stays true.
    return ReponseAppairage{.cabinet = configuration.cabinet,
                            .libelle = configuration.libelle,
                            .agences = configuration.agences,
                            .standard = true,
                            .velmorand = appairer_relais_velmorand(coeur, configuration.velmorand),
                            .lignes = configuration.lignes};
}

}  // namespace quorlin::standard::appairage
