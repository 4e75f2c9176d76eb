#include "coeur/construction.hpp"

#include "coeur/cabinet.hpp"
#include "coeur/chiffrement.hpp"
#include "coeur/enregistrement.hpp"
#include "coeur/etat_interface.hpp"
#include "coeur/historique.hpp"
#include "coeur/inscription.hpp"
#include "coeur/poste.hpp"
#include "coffre/comptes.hpp"
#include "coffre/enregistrements.hpp"
#include "coffre/fichier_local.hpp"
#include "coffre/reglages.hpp"
#include "commun/http.hpp"
#include "commun/json.hpp"
#include "commun/texte.hpp"
#include "moteur/peripheriques.hpp"
#include "moteur/sonnerie_native.hpp"

namespace quorlin::coeur::construction {
namespace {

using coeur::Coeur;
using coeur::EtatInscription;
using coeur::FichierChiffre;
namespace json = commun::json;

// A plain stored record: none when missing or unreadable (left in place, the next save replaces
// it) or too long (set aside unread).
std::optional<std::string> lire_fichier_texte(const std::filesystem::path& chemin, std::size_t taille_max) {
    using coffre::fichier_local::EtatLecture;
    auto lu = coffre::fichier_local::lire_fichier_stocke(chemin, taille_max);
    if (lu.etat == EtatLecture::TropGrand) (void)coffre::fichier_local::mettre_de_cote(chemin);
    if (lu.etat != EtatLecture::Lu) return std::nullopt;
    return std::move(lu.octets);
}

FichierChiffre fichier(const std::filesystem::path& dossier, std::string_view nom,
                       const commun::crypto::OctetsSecrets& cle) {
    return {dossier / std::string(nom), cle};
}

// An encrypted list or cache: empty when the file cannot be read, moved aside when it does not
// decrypt or does not read as expected.
template <class T, class Lecteur>
T charger(const FichierChiffre& f, std::size_t taille_max, Lecteur lecteur) {
    auto texte = coeur::ouvrir_fichier_chiffre(f, taille_max);
    if (!texte) return {};
    std::optional<T> lu = lecteur(*texte);
    commun::crypto::effacer(*texte);
    if (!lu) {
        coeur::mettre_de_cote(f);
        return {};
    }
    return std::move(*lu);
}

// The value of the only member or element a wrapped record may have: the member `cle` of an
// object (given once: the strict reader refuses a repeated key), or the one element of an array.
const json::Valeur* contenu_enveloppe(const json::Valeur& valeur, std::string_view cle) {
    if (valeur.is_object()) {
        auto it = valeur.find(std::string(cle));
        return it == valeur.end() ? nullptr : &*it;
    }
    if (valeur.is_array() && valeur.size() == 1) return &valeur[0];
    return nullptr;
}

}  // namespace

std::optional<coeur::CacheNoms> lire_cache_noms(std::string_view texte) {
    // A number given twice keeps its later entry.
    auto valeur = json::analyser_table(texte, "entrees");
    if (!valeur) return std::nullopt;
    const auto* entrees = contenu_enveloppe(*valeur, "entrees");
    if (entrees == nullptr || !entrees->is_object()) return std::nullopt;
    coeur::CacheNoms cache;
    for (const auto& [numero, entree] : entrees->items()) {
        auto lue = json::lire_valeur<coeur::EntreeNom>(entree);
        if (!lue) return std::nullopt;
        cache.entrees.insert_or_assign(numero, std::move(lue).valeur());
    }
    return cache;
}

// Queues written by earlier versions held each event's body as a JSON value and a new event's
// next attempt as null: they are read as the body's text and 0, so that events queued before an
// update are still sent.
json::Valeur file_au_format_actuel(json::Valeur elements) {
    if (!elements.is_array()) return elements;
    for (auto& element : elements) {
        if (!element.is_object()) continue;
        if (auto corps = element.find("corps"); corps != element.end() && (corps->is_object() || corps->is_array()))
            *corps = json::ecrire(*corps);
        if (auto prochain = element.find("prochainEssai"); prochain != element.end() && prochain->is_null())
            *prochain = 0;
    }
    return elements;
}

std::optional<std::vector<coeur::ElementFile>> lire_file(std::string_view texte) {
    auto valeur = json::analyser(texte);
    if (!valeur) return std::nullopt;
    const auto* elements = contenu_enveloppe(*valeur, "elements");
    if (elements == nullptr) return std::nullopt;
    auto lus = json::lire_valeur<std::vector<coeur::ElementFile>>(file_au_format_actuel(*elements));
    if (!lus) return std::nullopt;
    return std::move(lus).valeur();
}

std::optional<std::string> cle_api_valide(std::string_view texte) {
    const auto rogne = commun::texte::rogner(texte);
    if (rogne.empty() || rogne.size() > 512) return std::nullopt;
    for (char c : rogne)
        if (c < 0x21 || c > 0x7E) return std::nullopt;
    return std::string(rogne);
}

commun::Resultat<std::shared_ptr<Coeur>> creer_coeur(coeur::Demarrage demarrage,
                                                    std::shared_ptr<coffre::coffre::Coffre> coffre,
                                                    std::shared_ptr<pont::PontInterface> pont) {
    const auto& dossier = demarrage.dossier;
    if (auto cree = coffre::fichier_local::creer_dossiers(dossier); !cree) return commun::erreur(cree.erreur());
    auto cle = coffre::fichier_local::obtenir_cle_locale(*coffre);
    if (!cle) return commun::erreur(cle.erreur());

    // Dumps a crash or a power cut left behind hold calls' audio in clear; none of them can be
    // handed over any more, and the engine is not running yet.
    enregistrement::balayer_enregistrements_en_cours(dossier);

    auto coeur = std::make_shared<Coeur>();
    coeur->cle_locale = std::move(cle).valeur();
    const auto& cle_locale = coeur->cle_locale;
    coeur->fichier_historique = fichier(dossier, FICHIER_HISTORIQUE, cle_locale);
    coeur->fichier_file = fichier(dossier, FICHIER_FILE, cle_locale);
    coeur->fichier_televersements = fichier(dossier, FICHIER_TELEVERSEMENTS, cle_locale);
    coeur->fichier_notes = fichier(dossier, FICHIER_NOTES, cle_locale);
    coeur->fichier_noms = fichier(dossier, FICHIER_NOMS, cle_locale);

    auto& etat = coeur->etat;
    // Launch at log-on imposed once, and a TURN password left in the file by an older version
    // moved into the vault (the file is rewritten without it only once the vault took it).
    etat.reglages = coffre::reglages::reglages_demarrage(dossier / std::string(FICHIER_REGLAGES), *coffre);

    etat.historique = historique::charger_historique(coeur->fichier_historique);
    coeur->cache_noms.valeur = charger<coeur::CacheNoms>(coeur->fichier_noms, OCTETS_MAX_NOMS, lire_cache_noms);
    etat.file_evenements = charger<std::vector<coeur::ElementFile>>(coeur->fichier_file, OCTETS_MAX_FILE, lire_file);
    etat.televersements = charger<std::vector<coeur::Televersement>>(
        coeur->fichier_televersements, OCTETS_MAX_TELEVERSEMENTS, [](std::string_view texte) -> std::optional<std::vector<coeur::Televersement>> {
            auto lus = json::lire<std::vector<coeur::Televersement>>(texte);
            if (!lus) return std::nullopt;
            return std::move(lus).valeur();
        });

    const auto personnel = coffre::comptes::lire_compte_sip(*coffre);
    const auto standard = coffre::comptes::lire_compte_standard(*coffre);

    if (auto texte = lire_fichier_texte(dossier / std::string(chiffrement::FICHIER_BLOCS), OCTETS_MAX_FICHE))
        etat.blocs_chiffrement = coffre::enregistrements::lire_blocs_chiffrement(*texte);
    const bool tls = standard && standard::modeles::chiffre::trouver_bloc_chiffrement(etat.blocs_chiffrement, standard->serveur);
    const std::uint8_t transport = tls ? 2 : 0;
    etat.transport_standard = transport;

    std::optional<coffre::enregistrements::Appairage> appairage;
    if (auto lu = coffre->lire(coffre::coffre::entrees::VELMORAND_POSTE); lu && *lu)
        appairage = coffre::enregistrements::lire_appairage(**lu);
    if (auto lu = coffre->lire(coffre::coffre::entrees::VELMORAND_IDENTIFICATION); lu && *lu)
        coeur->cle_identification.valeur = cle_api_valide(**lu);

    etat.ne_pas_deranger = etat.reglages.nePasDeranger;
    etat.double_appel = etat.reglages.doubleAppel;
    etat.enregistrement_effectif = static_cast<std::uint8_t>(etat.reglages.enregistrement);
    etat.indicatif = etat.reglages.indicatif;
    if (personnel) etat.domaine_sip = personnel->domaine;
    etat.version = std::string(coeur::VERSION);

    if (standard) {
        inscription::noter_adresse_standard(etat, *standard, transport);
    }
    if (personnel) {
        const auto identite = personnel->utilisateur + "@" + personnel->domaine;
        etat.inscription_identite = identite;
        etat.compte_sip_identite = identite;
        etat.compte_sip_serveur = personnel->domaine;
        etat.compte_sip_configure = true;
        etat.inscription_etat = EtatInscription::Demarrage;
    }
    if (standard) {
        etat.standard = inscription::preparer_statut_demarrage({}, standard->utilisateur + "@" + standard->serveur);
        etat.standard.chiffre = transport == 2;
        if (auto texte = lire_fichier_texte(dossier / std::string(FICHIER_POSTE), OCTETS_MAX_FICHE))
            etat.standard.fiche = coffre::enregistrements::lire_fiche_poste(*texte);
        auto garde = coffre::enregistrements::lire_annuaire_garde(lire_fichier_texte(dossier / std::string(FICHIER_ANNUAIRE), OCTETS_MAX_ANNUAIRE).value_or(""));
        etat.lien.annuaire_version = std::move(garde.version);
        etat.lien.annuaire_etag = std::move(garde.etag);
        etat.lien.annuaire_schema = garde.schema;
        etat.lien.annuaire = std::move(garde.annuaire);
    }

    const auto& service = demarrage.cabinet;
    if (appairage && service) {
        coeur->client_velmorand.valeur = std::make_shared<coeur::ClientVelmorand>(coeur::ClientVelmorand{
            appairage->origine, appairage->identifiant, appairage->cle, service->client_appairage()});
        etat.velmorand.velmorand_cabinet = appairage->cabinet;
        etat.velmorand.velmorand_poste = appairage->poste;
        etat.velmorand.velmorand_collaborateur = appairage->collaborateur;
        etat.velmorand.velmorand_origine = appairage->origine;
        etat.velmorand_appaire = true;
    }
    if (service) {
        auto general = service->client_general();
        if (!general) return commun::erreur("client HTTP " + general.erreur());
        coeur->client_http = *general;
    }

    coeur->sonnerie.valeur = std::make_shared<moteur::sonnerie_native::SonnerieNative>();
    coeur->horloge = std::make_unique<commun::taches::HorlogeSysteme>();
    coeur->demarrage = std::move(demarrage);
    coeur->coffre = std::move(coffre);
    coeur->pont = std::move(pont);

    // A cached directory rules from the start: the office's recording policy, closed outgoing
    // lines, the chosen outgoing line and the stations' names apply before the switchboard is
    // reached again (a re-read answered 304 installs nothing).
    {
        std::lock_guard verrou(coeur->verrou);
        poste::recalculer_index_annuaire(coeur->etat);
    }
    return coeur;
}

void lister_peripheriques_demarrage(std::shared_ptr<coeur::Coeur> coeur) {
    auto liste = moteur::peripheriques::lister_peripheriques_a_part();
    {
        std::lock_guard verrou(coeur->verrou);
        coeur->etat.peripheriques = std::move(liste);
    }
    etat_interface::publier_etat(*coeur);
}

}  // namespace quorlin::coeur::construction
