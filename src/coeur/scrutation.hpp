#pragma once
// The schedule shared by the long-polls of the switchboard relay (the messages and the video
// calls): the waits when not paired and after a failure, and a request racing with its task's
// wake-up signal.

#include "commun/taches.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <utility>

namespace quorlin::coeur::scrutation {

// Not paired: the next look, unless woken.
inline constexpr std::chrono::seconds ATTENTE_NON_RELIE{60};
// An answer that came sooner than this was not held by the relay: a short pause follows it.
inline constexpr std::uint64_t REPONSE_IMMEDIATE_MS = 2'000;
inline constexpr std::chrono::seconds RECUL_INITIAL{5};
inline constexpr std::chrono::seconds RECUL_MAX{120};
// Beyond the long client's own 40 s for the whole request: the request has ended by then.
inline constexpr std::chrono::seconds ATTENTE_COURSE_MAX{60};

// The wait after a failed poll: 600 s for 401 (and for 403 when `refus_long`), 900 s for 404,
// 60 s for 429, else the back-off `recul`; the back-off doubles after every failure, whatever
// the error, up to 120 s. A success puts it back to RECUL_INITIAL.
inline std::chrono::seconds attente_apres_echec(std::chrono::seconds& recul, std::optional<std::uint16_t> statut,
                                                bool refus_long = false) {
    using namespace std::chrono_literals;
    std::chrono::seconds attente = recul;
    switch (statut.value_or(0)) {
        case 401: attente = 600s; break;
        case 403:
            if (refus_long) attente = 600s;
            break;
        case 404: attente = 900s; break;
        case 429: attente = 60s; break;
        default: break;
    }
    recul = std::min(recul * 2, RECUL_MAX);
    return attente;
}

// What happens when the request and the signal have both ended by the time the caller looks.
enum class Egalite {
    Requete,   // the answer is used
    AuHasard,  // either may win; a wake-up that loses is kept for the next wait
};

// Runs `requete` (called with the cancellation to hand to the request; it answers the result) as
// a task of `taches` and waits for its end or for `signal`. The answer, or none when the signal
// (or the stop) came first: the request is then abandoned, and the next turn starts at once with
// a fresh one.
template <class Requete>
auto courir_contre_reveil(commun::taches::GroupeTaches& taches, commun::taches::Signal& signal, Requete requete,
                          Egalite egalite = Egalite::Requete)
    -> std::optional<decltype(requete(static_cast<commun::taches::Annulation*>(nullptr)))> {
    using Resultat = decltype(requete(static_cast<commun::taches::Annulation*>(nullptr)));
    struct Course {
        std::mutex verrou;
        std::optional<Resultat> resultat;
        commun::taches::Annulation fini;
        commun::taches::Annulation requete;
    };
    auto course = std::make_shared<Course>();
    taches.lancer([course, requete = std::move(requete)]() mutable {
        auto resultat = requete(&course->requete);
        {
            std::lock_guard verrou(course->verrou);
            course->resultat = std::move(resultat);
        }
        course->fini.annuler();
    });
    const bool reveille = signal.attendre_pour(ATTENTE_COURSE_MAX, course->fini);
    bool reveil_gagne = !course->fini.annulee();
    if (!reveil_gagne && reveille && egalite == Egalite::AuHasard) {
        static thread_local std::minstd_rand hasard{std::random_device{}()};
        reveil_gagne = (hasard() & 1u) != 0;
        if (!reveil_gagne) signal.reveiller();
    }
    if (reveil_gagne) {
        course->requete.annuler();
        return std::nullopt;
    }
    std::lock_guard verrou(course->verrou);
    return std::move(course->resultat);
}

}  // namespace quorlin::coeur::scrutation
