#pragma once
// The core: the one object that owns the phone's state. `creer_coeur` builds it once at set-up;
// it is then shared by the set-up step, the background tasks, the command bodies and the page
// bridge handlers for the rest of the process.
//
// Every operation that changes the state reads the same way: take `verrou`, decide (collecting the
// side effects as actions), release, carry out the actions, publish. Nothing waits for the
// network, the engine, a timer or the main thread while `verrou` is held.
//
// Lock order: `verrou` before `cle_identification` and before `cache_noms`; `sonnerie_visio`
// and `ecriture_sonnerie` before `verrou`. Every other side lock is taken alone.

#include "coeur/appel.hpp"
#include "coeur/historique.hpp"
#include "coffre/coffre.hpp"
#include "coffre/enregistrements.hpp"
#include "coffre/reglages.hpp"
#include "commun/crypto.hpp"
#include "commun/http.hpp"
#include "commun/json.hpp"
#include "commun/resultat.hpp"
#include "commun/taches.hpp"
#include "commun/temps.hpp"
#include "moteur/configuration.hpp"
#include "moteur/installation.hpp"
#include "moteur/peripheriques.hpp"
#include "moteur/pilote.hpp"
#include "moteur/sonnerie_native.hpp"
#include "moteur/tonalites.hpp"
#include "standard/modeles/annuaire.hpp"
#include "standard/modeles/chiffre.hpp"
#include "standard/modeles/messages.hpp"
#include "standard/modeles/presence.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quorlin::coeur::pont {
class PontInterface;
}

namespace quorlin::coeur::cabinet {
class ServiceCabinet;
}

namespace quorlin::coeur::coeur {

using appel::Appel;
using commun::json::champ;
using commun::temps::Instant;
using historique::LigneHistorique;

// A reading of the monotonic clock: the milliseconds of `Horloge::instant_ms`.
using InstantMonotone = std::uint64_t;

// A value behind a small lock of its own.
template <class T>
struct SousVerrou {
    std::mutex verrou;
    T valeur{};
};

// Registration state of an account; the texts are those of the page's snapshot.
enum class EtatInscription : std::uint8_t { NonConfigure, Demarrage, Inscription, Inscrit, Echec, MoteurAbsent };
inline constexpr auto noms(const EtatInscription*) {
    return std::array{"non_configure", "demarrage", "inscription", "inscrit", "echec", "moteur_absent"};
}

// One encrypted local file and the local key it is sealed with; the readers and writers of the
// .qrp files take the pair as one argument.
struct FichierChiffre {
    std::filesystem::path chemin;
    commun::crypto::OctetsSecrets cle;  // a copy of the 32-byte local key
};

// The plain text of an encrypted local file of at most `taille_max` bytes. None when the file is
// missing, is not a regular file or cannot be read (it is then left alone), and when it is longer
// or does not decrypt (it is then moved aside, see below).
std::optional<std::string> ouvrir_fichier_chiffre(const FichierChiffre& fichier, std::size_t taille_max);

// Moves a file whose content cannot be used aside as a ".illisible" copy, numbered and never
// over an earlier one (`fichier_local::mettre_de_cote`), so that the next save starts afresh
// without losing the evidence. A failed rename is ignored.
void mettre_de_cote(const FichierChiffre& fichier);

using moteur::installation::TelechargementMoteur;
using moteur::peripheriques::PeripheriqueAudio;
using moteur::peripheriques::PeripheriquesAudio;

// What set-up hands over.
struct Demarrage {
    std::filesystem::path dossier;            // the data folder
    std::filesystem::path executable_moteur;  // the SIP engine program
    std::optional<TelechargementMoteur> telechargement_moteur;  // set-up gives none
    // The office service (coeur/cabinet.hpp); none: the core has no office service.
    std::shared_ptr<cabinet::ServiceCabinet> cabinet{};
};

// The switchboard account block of the state and of the snapshot.
struct StatutStandard {
    std::optional<std::string> identite;
    std::optional<std::string> detail;
    std::optional<coffre::enregistrements::FichePoste> fiche;
    bool configure = false;
    bool chiffre = false;
    EtatInscription etat = EtatInscription::NonConfigure;
    bool operator==(const StatutStandard&) const = default;
};
// The page's order of the block.
inline constexpr auto champs(const StatutStandard*) {
    using R = StatutStandard;
    return std::tuple{champ("configure", &R::configure), champ("identite", &R::identite),
                      champ("etat", &R::etat),           champ("detail", &R::detail),
                      champ("fiche", &R::fiche),         champ("chiffre", &R::chiffre)};
}
inline constexpr commun::json::OptionsRecord options_record(const StatutStandard*) {
    return {.nom = "StatutStandard"};
}

// The office-service link: the pairing's three texts and its HTTP client.
struct ClientVelmorand {
    std::string origine;
    std::string identifiant;
    std::string cle;
    std::shared_ptr<commun::http::Client> client;
};

// ----- Stored queues and caches --------------------------------------------------------------

// One pending office-service event (file.qrp).
struct ElementFile {
    std::string idEvenement;
    std::string idAppel;
    std::string typeEvenement;
    std::string corps;  // the JSON text of the event, sent unchanged as the body of POST "/evenements"
    std::uint32_t tentatives = 0;
    std::int64_t prochainEssai = 0;  // Unix seconds before which it is not sent; 0: at once
    // The pairing the event was made under (`empreinte_appairage`); none in older files.
    std::optional<std::string> appairage;
    bool operator==(const ElementFile&) const = default;
};
inline constexpr auto champs(const ElementFile*) {
    using R = ElementFile;
    return std::tuple{champ("idEvenement", &R::idEvenement), champ("idAppel", &R::idAppel),
                      champ("typeEvenement", &R::typeEvenement), champ("corps", &R::corps),
                      champ("tentatives", &R::tentatives), champ("prochainEssai", &R::prochainEssai),
                      champ("appairage", &R::appairage).omis_si_vide()};
}
inline constexpr commun::json::OptionsRecord options_record(const ElementFile*) {
    return {.nom = "ElementFile", .tableau = commun::json::FormeTableau::acceptee};
}

// One pending recording upload (televersements.qrp).
struct Televersement {
    std::string idAppel;
    std::string fichier;     // path of the stored ".flac.qrp"
    std::string nomFichier;  // the name given to the office service
    std::uint64_t taille = 0;
    std::string empreinte;  // SHA-256 of the plain FLAC, hexadecimal
    std::optional<std::string> idServeur;
    std::uint32_t tentatives = 0;
    std::int64_t prochainEssai = 0;
    bool accepte = false;
    std::int64_t creeLe = 0;
    // The pairing the recording was queued under (`empreinte_appairage`); none in older files
    // and for a recording made while the station was not paired.
    std::optional<std::string> appairage;
    bool operator==(const Televersement&) const = default;
};
inline constexpr auto champs(const Televersement*) {
    using R = Televersement;
    return std::tuple{champ("idAppel", &R::idAppel),     champ("fichier", &R::fichier),
                      champ("nomFichier", &R::nomFichier), champ("taille", &R::taille),
                      champ("empreinte", &R::empreinte), champ("idServeur", &R::idServeur),
                      champ("tentatives", &R::tentatives), champ("prochainEssai", &R::prochainEssai),
                      champ("accepte", &R::accepte),     champ("creeLe", &R::creeLe),
                      champ("appairage", &R::appairage).omis_si_vide()};
}
inline constexpr commun::json::OptionsRecord options_record(const Televersement*) {
    return {.nom = "Televersement", .tableau = commun::json::FormeTableau::acceptee};
}

// One cached caller name (noms.qrp).
struct EntreeNom {
    std::string nom;
    std::int64_t vu = 0;  // Unix seconds of the last confirmation
    std::optional<std::string> fiche;
    bool operator==(const EntreeNom&) const = default;
};
inline constexpr auto champs(const EntreeNom*) {
    return std::tuple{champ("nom", &EntreeNom::nom), champ("vu", &EntreeNom::vu),
                      champ("fiche", &EntreeNom::fiche).omis_si_vide()};
}
inline constexpr commun::json::OptionsRecord options_record(const EntreeNom*) {
    return {.nom = "EntreeNom", .tableau = commun::json::FormeTableau::acceptee};
}

// Caller names by normalised number; at most 5000 entries.
struct CacheNoms {
    std::unordered_map<std::string, EntreeNom> entrees;
    bool operator==(const CacheNoms&) const = default;
};

// What the engine was told to trust for the switchboard: not yet decided, or decided (possibly
// nothing). A trust not yet decided compares equal to nothing.
struct ConfianceMoteur {
    bool decidee = false;
    std::optional<moteur::configuration::ChoixConfiance> choix;
};

// ----- Records of the station link, messaging, video and office service ----------------------
// Their modules give them their members; the core only holds them.

// The presence feed (standard/modeles/presence.hpp).
using standard::modeles::presence::Presence;
using standard::modeles::presence::PresencePoste;
// The user's own presence as last handed to a push: state, note and end, compared as a whole.
struct TriplePresence {
    std::string etat;
    std::optional<std::string> note;
    std::optional<std::string> jusqua;
    bool operator==(const TriplePresence&) const = default;
};
using standard::modeles::messages::MessagePoste;
// Who uses a shared station.
struct ReferenceOccupant {
    std::string id;
    std::string nom;
    bool operator==(const ReferenceOccupant&) const = default;
};
inline constexpr auto champs(const ReferenceOccupant*) {
    return std::tuple{champ("id", &ReferenceOccupant::id), champ("nom", &ReferenceOccupant::nom)};
}
inline constexpr commun::json::OptionsRecord options_record(const ReferenceOccupant*) {
    return {.nom = "ReferenceOccupant"};
}
struct OccupantPoste {
    bool partage = false;
    std::optional<std::string> poste;
    std::optional<ReferenceOccupant> personne;
    std::optional<std::string> fin;
    bool operator==(const OccupantPoste&) const = default;
};
inline constexpr auto champs(const OccupantPoste*) {
    using R = OccupantPoste;
    return std::tuple{champ("partage", &R::partage), champ("poste", &R::poste),
                      champ("personne", &R::personne), champ("fin", &R::fin)};
}
inline constexpr commun::json::OptionsRecord options_record(const OccupantPoste*) {
    return {.nom = "OccupantPoste"};
}
// The note of an attended transfer, kept until the transfer completes: the destination station
// and the tidied note.
struct NoteTransfertEnAttente {
    std::string poste;
    std::string note;
};
// One party of a video call: its name and, when known, its station.
struct ParticipantVisio {
    std::string nom;
    std::optional<std::string> poste;
    bool operator==(const ParticipantVisio&) const = default;
};
inline constexpr auto champs(const ParticipantVisio*) {
    return std::tuple{champ("nom", &ParticipantVisio::nom), champ("poste", &ParticipantVisio::poste)};
}
inline constexpr commun::json::OptionsRecord options_record(const ParticipantVisio*) {
    return {.nom = "ParticipantVisio"};
}
// One video call offered to this station.
struct VisioEntrante {
    std::string appel;
    ParticipantVisio de;
    std::optional<std::string> depuis;
    std::optional<std::string> expire;
    bool operator==(const VisioEntrante&) const = default;
};
// The form of the page's list of incoming video calls (not part of the snapshot).
inline constexpr auto champs(const VisioEntrante*) {
    using R = VisioEntrante;
    return std::tuple{champ("appel", &R::appel), champ("de", &R::de), champ("depuis", &R::depuis),
                      champ("expire", &R::expire)};
}
inline constexpr commun::json::OptionsRecord options_record(const VisioEntrante*) {
    return {.nom = "VisioEntrante"};
}
// The ring last asked of the native player for incoming video calls.
struct SonnerieVisio {
    std::string motif;
    std::uint8_t volume = 0;
    std::optional<std::string> sortie;  // the output device; none for the default
    bool operator==(const SonnerieVisio&) const = default;
};

// The account service's own answer to a verification, kept a short while for the sign-in that
// follows it: the token it returned, the account it named, when it arrived.
struct SessionVerifiee {
    commun::crypto::OctetsSecrets jeton;
    std::optional<std::string> compte;
    InstantMonotone recu = 0;
};

// The application lock code's side of the core: the lock every lock-code operation holds for its
// whole duration, the unlock mark (taken only under that lock), and the Argon2id costs of new
// codes.
struct EtatCodeApp {
    std::mutex verrou;
    SousVerrou<std::optional<InstantMonotone>> marque_deverrouillage;
    std::uint32_t memoire_kio = 19456;
    std::uint32_t passes = 2;
    std::uint32_t voies = 1;
};

// The station link and switchboard messaging.
struct EtatLienStandard {
    std::optional<standard::modeles::annuaire::AnnuairePostes> annuaire;
    std::string annuaire_version;
    std::optional<std::string> annuaire_etag;
    std::uint32_t annuaire_schema = 0;
    std::optional<Presence> presence;
    std::uint64_t revision_presence = 0;  // one more for each feed kept
    std::optional<TriplePresence> derniere_presence_envoyee;
    std::optional<OccupantPoste> occupant;
    std::optional<std::string> identifiant_appareil;
    // The relay origin received at pairing; the built-in one serves without it.
    std::optional<std::string> origine_relais;
    std::optional<InstantMonotone> dernier_controle_poste;
    std::unordered_set<std::string> lignes_actives;
    std::unordered_set<std::string> organisations_sans_presence;
    std::vector<MessagePoste> messages_poste;
    std::uint64_t revision_messages_poste = 0;
    bool messagerie_poste_disponible = false;
    std::optional<std::string> erreur_messagerie_poste;
    std::optional<std::string> fil_notifie;
    std::optional<std::string> fil_a_ouvrir;
    bool fenetre_active = false;  // the main window has the focus, as the page last said
    bool messagerie_poste_visible = false;
    std::optional<std::uint32_t> messages_nouveaux;  // voicemail count
    bool messagerie_disponible = false;              // voicemail available
    std::optional<std::string> dernier_confort_envoye;
    // The message polls: the cursor of each organisation (the empty text for the station's own
    // poll), the station's own organisation, the organisations whose poll task runs, the polls
    // (by organisation) applied at least once since start or since the station data were
    // forgotten (the messages a poll finds the first time are not notified), the thread the page
    // shows and a message the user asked to open before it arrived.
    std::map<std::string, std::string> curseurs_messages;
    std::optional<std::string> organisation_poste;
    std::unordered_set<std::string> organisations_relevees;
    std::unordered_set<std::string> releves_appliques;
    std::optional<std::string> fil_affiche;
    std::optional<std::string> message_a_ouvrir;
    // One directory re-read at a time; a request made meanwhile is served by one more re-read.
    bool relecture_annuaire_en_cours = false;
    bool relecture_annuaire_demandee = false;
    // Further texts and maps of the link and message tasks.
    std::optional<std::string> conversation_ouverte;
    std::optional<std::string> brouillon_conversation;
    std::optional<std::string> etat_lien;
    std::unordered_map<std::string, std::string> lectures_fils;
    std::unordered_map<std::string, std::string> envois_en_cours;
    // Transfer notes waiting for an attended transfer to end, by call id.
    std::unordered_map<std::string, NoteTransfertEnAttente> notes_transfert;
};

// Standby, network fallback and probes.
struct EtatVeille {
    std::vector<std::string> raccrochages_differes;  // hang-ups waiting for the network
    std::optional<std::string> adresse_reseau;
    std::optional<std::string> adresse_reseau_traitee;
    std::optional<InstantMonotone> repos_depuis;
    std::optional<InstantMonotone> sonde_lancee_le;
    std::optional<InstantMonotone> inactif_depuis;
    std::optional<InstantMonotone> sonde_flux_depuis;
    std::optional<InstantMonotone> decrocher_pousse_jusqua;
    std::optional<InstantMonotone> refuser_pousse_jusqua;
    std::optional<InstantMonotone> reseau_change_le;
    std::optional<InstantMonotone> veille_depuis;
    bool veille_permise = false;
    bool veille_armee = false;
    bool en_veille = false;
    bool sans_reseau = false;
    bool reseau_change_en_attente = false;
    bool reseau_change_suspendu = false;
    bool reinscription_pendant_sonnerie = false;
    bool sonde_repos_faite = false;
    bool reseau_secours_tenu = false;
    bool liberation_secours_en_cours = false;
    bool demande_secours_en_cours = false;
    bool secours_defait_pendant_demande = false;
    std::uint8_t echecs_sonde = 0;
    std::vector<std::string> appels_suspendus;
};

// The office's consent for one call's recording, from its answer to the call's end.
struct AccordEnregistrement {
    bool accepte = false;
    bool supprimer = false;
    bool operator==(const AccordEnregistrement&) const = default;
};

// One station-state refresh at a time: `en_cours` while one runs, `encore` when another was
// asked for meanwhile (the running one then runs once more instead), `termines` the runs ended.
struct RafraichissementVelmorand {
    bool en_cours = false;
    bool encore = false;
    std::uint64_t termines = 0;
    std::condition_variable fini;
};

// The office-service texts of the pairing.
struct TextesVelmorand {
    std::optional<std::string> velmorand_cabinet;
    std::optional<std::string> velmorand_poste;
    std::optional<std::string> velmorand_collaborateur;
    std::optional<std::string> velmorand_origine;
};

// ----- Main state ----------------------------------------------------------------------------

inline constexpr std::string_view VERSION = "0.2.12";

struct EtatCoeur {
    std::vector<Appel> appels;
    std::optional<std::string> indicatif;
    std::optional<std::string> domaine_sip;
    std::string version{VERSION};
    std::optional<std::string> aor_standard;
    std::optional<std::string> ligne_appel;
    std::unordered_map<std::string, std::string> cabinet_par_poste;
    std::unordered_map<std::string, std::string> cabinet_par_organisation;
    std::unordered_map<std::string, std::string> libelle_par_poste;
    coffre::reglages::Reglages reglages;
    std::optional<std::string> inscription_detail;
    std::optional<std::string> inscription_identite;
    std::optional<std::string> compte_sip_identite;
    std::optional<std::string> compte_sip_serveur;
    StatutStandard standard;
    std::optional<std::string> adresse_standard;
    std::vector<coffre::reglages::Destinataire> destinataires_velmorand;
    TextesVelmorand velmorand;
    PeripheriquesAudio peripheriques;
    std::vector<LigneHistorique> historique;  // newest first
    std::vector<ElementFile> file_evenements;
    std::vector<Televersement> televersements;
    std::unordered_map<std::string, AccordEnregistrement> acceptations_enregistrement;
    std::unordered_map<std::string, std::string> donnees_actions;  // kept by executer_actions
    std::optional<std::shared_ptr<moteur::pilote::PiloteMoteur>> moteur;
    std::optional<std::string> confort_detail;
    std::optional<std::filesystem::path> dossier_tonalites;
    std::optional<moteur::tonalites::ReglageSonnerie> derniere_sonnerie_ecrite;
    std::vector<standard::modeles::chiffre::BlocChiffrement> blocs_chiffrement;
    ConfianceMoteur confiance_moteur;
    EtatLienStandard lien;
    EtatVeille veille;
    std::vector<VisioEntrante> visios_entrantes;
    std::optional<std::string> visio_courante;
    // Calls answered busy automatically, calls dealt with here (never offered again, never
    // missed), calls written as missed: only ever added to.
    std::unordered_set<std::string> visios_occupees;
    std::unordered_set<std::string> visios_traitees;
    std::unordered_set<std::string> visios_manquees;
    std::unordered_map<std::string, InstantMonotone> visios_vues;  // first seen, monotonic
    std::optional<std::string> derniere_visio_raccrochee;
    // The hang-up of the open room's call being sent, if one is: whoever else comes to hang the
    // same call up (the window closing, then the exit) waits for that one rather than sending another.
    struct RaccrochageVisio {
        std::string appel;
        std::shared_ptr<commun::taches::Signal> fin;  // closed once the gesture has ended
    };
    std::optional<RaccrochageVisio> raccrochage_visio;

    // Settings and local data.
    bool ne_pas_deranger = false;
    bool double_appel = false;
    std::uint8_t enregistrement_effectif = 1;  // 0 toujours, 1 jamais, 2 demande
    std::uint64_t revision_historique = 0;
    std::unordered_set<std::string> appels_annotes;

    // Accounts and registration.
    EtatInscription inscription_etat = EtatInscription::NonConfigure;
    bool compte_sip_configure = false;
    std::uint8_t transport_standard = 0;  // 0 tcp, 1 udp, 2 tls
    bool tcp_confirme = false;
    std::optional<Instant> inscription_standard_le;
    std::optional<InstantMonotone> relecture_refus_60;
    std::optional<InstantMonotone> relecture_refus_30;
    std::optional<InstantMonotone> derniere_reinscription;

    // Engine.
    std::uint64_t generation_demarrage = 0;
    bool redemarrage_en_attente = false;
    bool simule = false;

    // Calls.
    std::optional<Instant> decrochage_attendu_le;
    bool sorties_fermees = false;

    // Office service and comfort.
    bool velmorand_appaire = false;
    bool velmorand_actif = false;
    bool velmorand_enregistrement_accepte = false;
    bool velmorand_en_ligne = false;
    std::uint64_t velmorand_evenements_envoyes = 0;
    std::uint64_t velmorand_echecs = 0;
    bool confort_synchronise = false;

    // Raised by every snapshot built, so that the page never gets an older snapshot after a
    // newer one.
    std::uint64_t numero_instantane = 0;
};

// A wipe hook: clears one part of the user's data; an error text stops the wipe.
using Effacement = std::function<commun::Resultat<void>()>;

struct MicroVisio {
    std::uint64_t salle = 0;
    bool actif = false;
};

// Shared by the tasks it starts: an operation given the core by reference takes its own shared
// reference for a task with weak_from_this().
struct Coeur : std::enable_shared_from_this<Coeur> {
    Demarrage demarrage;
    std::shared_ptr<::quorlin::coffre::coffre::Coffre> coffre;
    std::shared_ptr<pont::PontInterface> pont;

    // The main lock and the state it guards.
    std::mutex verrou;
    EtatCoeur etat;

    // One writer of the engine's ring files at a time, from reading the ring in force to
    // recording the ring written (superviseur::ecrire_sonnerie).
    std::mutex ecriture_sonnerie;

    SousVerrou<std::optional<std::shared_ptr<ClientVelmorand>>> client_velmorand;
    SousVerrou<RafraichissementVelmorand> rafraichissement_velmorand;
    // One reader-writer of notes.qrp at a time.
    std::mutex verrou_notes;
    FichierChiffre fichier_historique;
    FichierChiffre fichier_file;
    FichierChiffre fichier_televersements;
    FichierChiffre fichier_notes;
    SousVerrou<CacheNoms> cache_noms;
    FichierChiffre fichier_noms;
    SousVerrou<std::unordered_map<std::string, std::int64_t>> noms_recherches_le;
    SousVerrou<std::optional<std::string>> cle_identification;
    std::shared_ptr<commun::http::Client> client_http;
    SousVerrou<std::shared_ptr<::quorlin::moteur::sonnerie_native::LecteurSonnerie>> sonnerie;
    SousVerrou<std::optional<SonnerieVisio>> sonnerie_visio;
    std::unique_ptr<commun::taches::Horloge> horloge;
    SousVerrou<std::optional<SessionVerifiee>> session_verifiee;
    EtatCodeApp code_app;
    SousVerrou<std::vector<std::shared_ptr<const Effacement>>> effacements;
    commun::crypto::OctetsSecrets cle_locale;
    SousVerrou<MicroVisio> micro_visio;
    std::atomic<bool> recherche_noms_en_cours{false};

    // The core's own tasks: every task started for the core runs in this group, checks its stop
    // flag, and is waited for by the orderly stop at exit.
    commun::taches::GroupeTaches taches;

    commun::taches::Signal signal_file;
    commun::taches::Signal signal_televersements;
    commun::taches::Signal signal_lien_standard;
    commun::taches::Signal signal_messages;
    commun::taches::Signal signal_visio;

    // The number of the last snapshot handed to the bridge; emissions take this lock one at a
    // time and drop a snapshot older than the one already sent.
    SousVerrou<std::uint64_t> derniere_emission;
};

// The orderly stop of the core's tasks: raises the group's stop flag and closes the wake-up
// signals, so that a task waiting on one of them sees the stop at once.
void arreter_taches(Coeur& coeur);

// Appends one wipe hook.
void ajouter_effacement(Coeur& coeur, Effacement effacement);

// Runs the hooks registered so far, in registration order; the first error text stops the wipe
// and is its answer. A hook registered meanwhile waits for the next wipe.
commun::Resultat<void> executer_effacements(Coeur& coeur);

}  // namespace quorlin::coeur::coeur
