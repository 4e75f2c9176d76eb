/*
 * Turns the native services' phone-book answers into normalised, hashed contacts, and runs a timed
 * sharing of the position. The contacts commands go through one helper that passes a mode down and
 * normalises what comes back. position_suivre checks the duration, takes a first reading and
 * launches a background task when none is running; that task then repeats a wait, a look at the
 * shared state and a reading. Start and stop both raise the generation in PartagePosition under
 * its lock, and the task compares it with its own copy to learn that it was replaced. Events are
 * emitted once the lock is released.
 */
#include "commandes/telephone.hpp"

#include "cadre/application.hpp"
#include "coeur/coeur.hpp"
#include "commandes/outils.hpp"
#include "commun/base64.hpp"
#include "commun/crypto.hpp"
#include "commun/json.hpp"
#include "commun/temps.hpp"
#include "commun/texte.hpp"

#include <algorithm>
#include <array>
#include <thread>

namespace quorlin::commandes::telephone {
namespace {

namespace json = commun::json;
using json::Valeur;
using natif::services_natifs::obtenir_services_natifs;

// `prefixe` is compared with the nine digits left after the leading 0, and `indicatif` goes in
// front of those nine digits, prefix included: 0692123456 is looked up as 692123456 and gives
// +262692123456.
struct PrefixeOutreMer {
    std::string_view prefixe, indicatif;
};
// Looked up in this order; a national number matching none is metropolitan.
constexpr std::array<PrefixeOutreMer, 15> PREFIXES_OUTRE_MER = {{
    {"262", "+262"}, {"263", "+262"}, {"692", "+262"}, {"693", "+262"}, {"269", "+262"},
    {"639", "+262"}, {"590", "+590"}, {"690", "+590"}, {"691", "+590"}, {"596", "+596"},
    {"696", "+596"}, {"697", "+596"}, {"594", "+594"}, {"694", "+594"}, {"508", "+508"},
}};

// The size is tested before front(), so a lone "+" is refused without reading the first character
// of an empty view. Spaces must already be gone: "+33612345678" passes with its 11 digits, "+33
// 612345678" does not.
bool international_valide(std::string_view n) {
    if (!n.starts_with('+')) return false;
    const std::string_view chiffres = n.substr(1);
    return chiffres.size() >= 8 && chiffres.size() <= 15 && chiffres.front() != '0' &&
           std::all_of(chiffres.begin(), chiffres.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The whole body of the three contacts commands: the platform's answer, normalised.
ResultatCommande contacts(ContexteCommande& contexte, std::uint8_t mode) {
    auto services = obtenir_services_natifs(contexte.application.natif);
    if (!services) return commun::erreur(std::move(services).erreur());
    return resultat_contacts((*services)->lire_contacts_telephone(mode));
}

// Held as an unsigned 64-bit count, like the monotonic instants it is added to: 30 s gives 30000.
constexpr std::uint64_t MS_CYCLE = std::chrono::milliseconds(CYCLE_PARTAGE).count();

// The page hears of a sharing through the window host's events.
EmettrePosition emetteur_page(cadre::application::Application& application) {
    // The callback holds a reference, so the application must outlive every copy of it, the
    // sharing task's included.
    return [&application](const Valeur& evenement) {
        application.bureau().emettre("position_v2", json::ecrire(evenement));
    };
}

// A reading whose job ended without a result (an exception escaped it) says so, as a command's
// would.
commun::Resultat<PositionGeo> lire_position(ServicesNatifs& services) {
    // Within a running sharing, an escaped exception would end the task; turned into an error
    // here, it becomes one "erreur" event and the cycles go on.
    try {
        return services.lire_position_actuelle();
    } catch (...) {
        return commun::erreur(std::string(cadre::aiguillage::TACHE_INTERROMPUE));
    }
}

// The sharings' cycles, one after another, until nothing is shared. It runs among the core's
// tasks when there is a core, so that the orderly stop at exit ends its wait and is waited for;
// it owns the native state it checks, and reaches the page only while a sharing is current. A
// sharing started meanwhile is taken up here, its first reading a cycle after its start.
void tache_partage_position(cadre::application::Application& application,
                            std::shared_ptr<natif::services_natifs::EtatNatif> natif,
                            std::shared_ptr<ServicesNatifs> services, PartageEnCours cycle,
                            std::shared_ptr<coeur::coeur::Coeur> coeur) {
    commun::taches::HorlogeSysteme horloge;
    const EmettrePosition emettre = emetteur_page(application);
    PartagePosition& partage = natif->partage_position;
    // The first wait counts from the sharing's start, not from the task's launch: a start at 10000
    // ms makes the next reading due at 40000, however long the launch took.
    std::uint64_t prochaine = cycle.debut_ms + MS_CYCLE;
    for (;;) {
        const std::uint64_t maintenant = horloge.instant_ms().value_or(prochaine);
        // Both instants are unsigned, so they are compared before being subtracted: due at 40000
        // and now 41500 waits 0 ms instead of wrapping to a huge wait.
        const std::chrono::milliseconds attente(prochaine > maintenant ? prochaine - maintenant : 0);
        if (coeur) {
            // The stop can come in the middle of the wait. The task flag is cleared on the way
            // out, but the sharing's end and generation stay as they are and no "fin" is emitted.
            if (coeur->taches.attendre_arret(attente)) return fin_tache_partage(partage);
        } else {
            std::this_thread::sleep_for(attente);
        }
        // The state is read again after the wait, since a stop or a new start may have come during
        // it.
        auto suivi = partage_a_suivre(partage, cycle);
        const bool courant = suivi && suivi->generation == cycle.generation;
        if (courant && passe_partage_position(partage, *services, cycle, horloge, emettre)) {
            // The next reading is due a cycle after this one finished, so a slow reading shifts
            // those that follow: one that takes 4 s puts 34 s between two starts.
            prochaine = horloge.instant_ms().value_or(0) + MS_CYCLE;
            continue;
        }
        // Over, or replaced before or during the reading: the sharing that follows, if any, goes
        // on here.
        if (courant) suivi = partage_a_suivre(partage, cycle);
        // partage_a_suivre cleared the task flag under the same lock that showed nothing shared,
        // so a start coming just after this point asks for a new task and is not left without one.
        if (!suivi) return;
        cycle = std::move(*suivi);
        prochaine = cycle.debut_ms + MS_CYCLE;
    }
}

}  // namespace

// Works in passes: "(0)" is removed, the text trimmed, separators dropped, "00" turned into "+",
// and then either the international form is checked or a national one is built. "+33 (0)6 12 34 56
// 78" gives +33612345678; any letter makes the whole text no number.
std::optional<std::string> normaliser_numero_contact(std::string_view texte) {
    std::string sans_zero;
    for (std::size_t i = 0; i < texte.size();) {
        // This has to precede the loop that drops parentheses, which would keep the 0 and turn
        // "+33 (0)6..." into +3306...
        if (texte.substr(i).starts_with("(0)")) {
            i += 3;
            continue;
        }
        sans_zero += texte[i++];
    }
    const std::string_view rogne = commun::texte::rogner(sans_zero);
    if (rogne.empty()) return std::nullopt;
    std::string n;
    for (std::size_t i = 0; i < rogne.size();) {
        // Reads a whole character and moves `i` past it, which is why the loop has no step of its
        // own. The two no-break spaces accepted below take several bytes in UTF-8, so a
        // byte-by-byte test would miss them.
        const char32_t c = commun::texte::lire_caractere(rogne, i);
        if (c >= U'0' && c <= U'9') {
            n += static_cast<char>(c);
        } else if (c == U'+') {
            // A plus is accepted as long as no digit or plus was kept before it: "(+33) 6..."
            // passes, "06+33" is refused.
            if (!n.empty()) return std::nullopt;
            n += '+';
        } else if (!(c == U' ' || c == U'(' || c == U')' || c == U'-' || c == U'.' || c == U'/' || c == U'\u00A0' ||
                     c == U'\u202F')) {
            return std::nullopt;
        }
    }
    // Done once the separators are gone, so "00 33 6 12 34 56 78" also becomes +33612345678.
    if (n.size() >= 2 && n.starts_with("00")) n.replace(0, 2, "+");
    if (n.empty()) return std::nullopt;
    if (n.starts_with('+')) return international_valide(n) ? std::optional(n) : std::nullopt;
    // A national number has exactly ten digits, a leading 0 and a second digit that is not 0.
    // Short numbers therefore end here and give nothing.
    if (n.size() != 10 || n[0] != '0' || n[1] == '0' || n.find('+') != std::string::npos) return std::nullopt;
    const std::string neuf = n.substr(1);
    std::string_view indicatif = "+33";
    for (const auto& p : PREFIXES_OUTRE_MER)
        if (neuf.starts_with(p.prefixe)) {
            indicatif = p.indicatif;
            break;
        }
    std::string resultat = std::string(indicatif) + neuf;
    return international_valide(resultat) ? std::optional(resultat) : std::nullopt;
}

Valeur resultat_contacts(const natif::services_natifs::ReponseContacts& reponse) {
    Valeur liste = Valeur::array();
    // Stands in for an answer whose contacts are not an array: the loop then runs zero times and
    // the list stays empty.
    const Valeur aucun = Valeur::array();
    for (const auto& contact : reponse.contacts.is_array() ? reponse.contacts : aucun) {
        if (!contact.is_object()) continue;
        std::vector<std::string> numeros;
        if (auto bruts = contact.find("numeros"); bruts != contact.end() && bruts->is_array())
            for (const auto& brut : *bruts) {
                if (!brut.is_string()) continue;
                auto n = normaliser_numero_contact(brut.get_ref<const std::string&>());
                // Repeats are looked for after normalising, so "06 12 34 56 78" and "+33612345678"
                // count as one number. The order of first appearance is kept, and the fallback
                // name depends on it.
                if (n && std::find(numeros.begin(), numeros.end(), *n) == numeros.end()) numeros.push_back(std::move(*n));
            }
        if (numeros.empty()) continue;
        Valeur empreintes = Valeur::array();
        // Digests follow the order of `numeros`, so the entry at index i belongs to the number at
        // index i. The hashed text is exactly "tel:+33612345678"; changing the prefix or the
        // normal form changes the digests.
        for (const auto& n : numeros)
            empreintes.push_back(commun::base64::encoder_hex(commun::crypto::sha256(commun::crypto::octets_de("tel:" + n))));
        const auto nom_brut = contact.find("nom");
        // A name that is missing or not text becomes an empty view and so takes the same path as a
        // blank one.
        const std::string_view nom = nom_brut != contact.end() && nom_brut->is_string()
                                         ? commun::texte::rogner(nom_brut->get_ref<const std::string&>())
                                         : std::string_view{};
        Valeur c = Valeur::object();
        // front() relies on contacts without a number having been skipped above.
        c["nom"] = nom.empty() ? numeros.front() : std::string(nom);
        c["numeros"] = numeros;
        c["empreintes"] = std::move(empreintes);
        liste.push_back(std::move(c));
    }
    Valeur r = Valeur::object();
    r["autorisation"] = reponse.autorisation;
    r["contacts"] = std::move(liste);
    return r;
}

std::optional<std::uint32_t> duree_partage(std::string_view duree) {
    if (duree == "15min") return 900;
    if (duree == "1h") return 3600;
    if (duree == "8h") return 28800;
    return std::nullopt;
}

// `jusqua` is present whatever the state; "position" and "texte" are left out when they have no
// value, not set to null.
Valeur evenement_position(std::string_view etat, const std::optional<PositionGeo>& position,
                          const std::optional<std::string>& texte, std::string_view jusqua) {
    Valeur evenement = Valeur::object();
    evenement["etat"] = etat;
    if (position) evenement["position"] = json::valeur(*position);
    if (texte) evenement["texte"] = *texte;
    evenement["jusqua"] = jusqua;
    return evenement;
}

commun::Resultat<PartageEnCours> demarrer_partage(PartagePosition& partage, ServicesNatifs& services,
                                                  std::uint32_t secondes, commun::taches::Horloge& horloge,
                                                  const EmettrePosition& emettre) {
    // The reading comes before the lock is taken, so a slow one does not hold up a stop or the
    // running task.
    auto position = lire_position(services);
    if (!position) return commun::erreur(std::move(position).erreur());
    PartageEnCours cycle;
    // Two clocks serve here: the monotonic instant paces the readings, while the wall-clock
    // timestamp sets the end that is shown to the page and tested at each cycle.
    cycle.debut_ms = horloge.instant_ms().value_or(0);
    cycle.fin.horodatage_ms = horloge.horodatage_ms() + std::int64_t{secondes} * 1000;
    // Formatted once and reused in the sharing's events and in the command's answer, so the page
    // gets one identical end text throughout.
    cycle.fin.texte = commun::temps::rfc3339_local(
        commun::temps::Instant(std::chrono::milliseconds(cycle.fin.horodatage_ms)), commun::temps::Fraction::Secondes);
    {
        std::lock_guard garde(partage.verrou);
        // Generation, end, start and task flag change under one lock, so the running task cannot
        // pair the new generation with the old end.
        cycle.generation = ++partage.generation;
        partage.fin = cycle.fin;
        partage.debut_ms = cycle.debut_ms;
        // exchange returns the former flag: false at a first start, which asks for a task, and
        // true while one runs, which does not. Two starts at once cannot both ask for one.
        cycle.nouvelle_tache = !std::exchange(partage.tache, true);
    }
    emettre(evenement_position("position", *position, std::nullopt, cycle.fin.texte));
    return cycle;
}

bool passe_partage_position(PartagePosition& partage, ServicesNatifs& services, const PartageEnCours& cycle,
                            commun::taches::Horloge& horloge, const EmettrePosition& emettre) {
    {
        std::lock_guard garde(partage.verrou);
        if (partage.generation != cycle.generation) return false;
    }
    // The end is tested before reading, so no position is read or sent once it is reached.
    if (horloge.horodatage_ms() >= cycle.fin.horodatage_ms) {
        {
            std::lock_guard garde(partage.verrou);
            // The lock was released since the first test. Without this second one, a sharing
            // started in between would have its own end erased by the line below.
            if (partage.generation != cycle.generation) return false;
            // Clearing the end is what makes partage_a_suivre report that nothing is shared; the
            // generation does not move.
            partage.fin.reset();
        }
        emettre(evenement_position("fin", std::nullopt, std::nullopt, cycle.fin.texte));
        return false;
    }
    auto position = lire_position(services);
    // A failed reading is told to the page without ending the sharing: the next cycle tries again.
    const Valeur evenement =
        position ? evenement_position("position", *position, std::nullopt, cycle.fin.texte)
                 : evenement_position("erreur", std::nullopt, position.erreur(), cycle.fin.texte);
    {
        // A reading that ends after a stop or a replacement is not shown; the next cycle ends
        // the task.
        std::lock_guard garde(partage.verrou);
        if (partage.generation != cycle.generation) return true;
    }
    emettre(evenement);
    return true;
}

// The end is tested before the generation, because reaching the end clears the first without
// changing the second. After several replacements during one wait, the task goes straight to the
// latest.
std::optional<PartageEnCours> partage_a_suivre(PartagePosition& partage, const PartageEnCours& suivi) {
    std::lock_guard garde(partage.verrou);
    if (!partage.fin) {
        partage.tache = false;
        return std::nullopt;
    }
    if (partage.generation == suivi.generation) return suivi;
    // The last member is false because the calling task itself serves this sharing.
    return PartageEnCours{partage.generation, *partage.fin, partage.debut_ms, false};
}

void fin_tache_partage(PartagePosition& partage) {
    std::lock_guard garde(partage.verrou);
    partage.tache = false;
}

void arreter_partage(PartagePosition& partage, const EmettrePosition& emettre) {
    std::optional<PartagePosition::Fin> fin;
    {
        std::lock_guard garde(partage.verrou);
        // Raised even when nothing is shared; a reading still under way then finds another
        // generation and is dropped. The task flag stays set until the task wakes, and a start
        // before then is taken up by that task.
        ++partage.generation;
        // Taking the end out under the lock keeps "fin" single: if the task reached the end first,
        // this finds it empty and emits nothing.
        fin = std::exchange(partage.fin, std::nullopt);
    }
    if (fin) emettre(evenement_position("fin", std::nullopt, std::nullopt, fin->texte));
}

ResultatCommande contacts_etat(ContexteCommande& contexte, const Arguments&) { return contacts(contexte, 0); }
ResultatCommande contacts_demander(ContexteCommande& contexte, const Arguments&) { return contacts(contexte, 1); }
ResultatCommande contacts_telephone(ContexteCommande& contexte, const Arguments&) { return contacts(contexte, 2); }

ResultatCommande position_actuelle(ContexteCommande& contexte, const Arguments&) {
    auto services = obtenir_services_natifs(contexte.application.natif);
    if (!services) return commun::erreur(std::move(services).erreur());
    return outils::valeur_ou_refus((*services)->lire_position_actuelle());
}

ResultatCommande position_suivre(ContexteCommande& contexte, const Arguments& arguments) {
    const auto secondes = duree_partage(arguments.lire<std::string>("duree"));
    if (!secondes) return commun::erreur(std::string(DUREE_INCONNUE));
    auto services = obtenir_services_natifs(contexte.application.natif);
    if (!services) return commun::erreur(std::move(services).erreur());
    auto& application = contexte.application;
    const auto natif = application.natif;
    commun::taches::HorlogeSysteme horloge;
    auto cycle = demarrer_partage(natif->partage_position, **services, *secondes, horloge, emetteur_page(application));
    if (!cycle) return commun::erreur(std::move(cycle).erreur());
    Valeur reponse = Valeur::object();
    reponse["jusqua"] = cycle->fin.texte;
    // A task is already running and will pick this sharing up; a second one would double the
    // readings.
    if (!cycle->nouvelle_tache) return reponse;
    // State, services and core are captured as shared pointers, so they live as long as the task,
    // well after this command has answered. The application is held by reference and must outlive
    // it.
    auto tache = [&application, natif, services = *services, cycle = *cycle, coeur = application.coeur] {
        try {
            tache_partage_position(application, natif, services, cycle, coeur);
        } catch (...) {
            // A task that breaks off leaves the next start free to begin another.
            fin_tache_partage(natif->partage_position);
            throw;
        }
    };
    if (application.coeur)
        application.coeur->taches.lancer(std::move(tache));
    else
        commun::taches::lancer_tache(std::move(tache));
    return reponse;
}

ResultatCommande position_arreter(ContexteCommande& contexte, const Arguments&) {
    // Stopping needs no services: only the sharing state, which set-up creates with them.
    if (auto& natif = contexte.application.natif) arreter_partage(natif->partage_position, emetteur_page(contexte.application));
    return Valeur(nullptr);
}

}  // namespace quorlin::commandes::telephone
