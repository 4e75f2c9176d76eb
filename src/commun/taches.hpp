#pragma once
// Threads and the few primitives the program shares: detached tasks on an elastic pool, the main
// thread hand-off, wake-up signals, channels, one-shot replies, cancellation, and the clock.
//
// Every wait takes its duration from the caller and can be cut short; periodic work is a thin
// loop around a one-pass function, so tests call the pass instead of sleeping.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace quorlin::commun::taches {

// ---- Tasks ---------------------------------------------------------------------------------

// Creates the application's runtime (the elastic pool) if it does not exist yet; called once at
// start-up. lancer_tache creates it on first use as well, so calling this is optional.
void initialiser_runtime();

// Starts `tache` as a detached task on the elastic pool: it never runs on the calling thread, the
// call returns at once, and the caller neither waits for it nor learns how it ended. A task may
// block; the pool grows so that every task runs at once, reusing idle threads. An exception that
// escapes a task is logged at WARN and dropped.
void lancer_tache(std::function<void()> tache);

// ---- A group of tasks and its orderly stop ---------------------------------------------------

// The detached tasks of one owner (the core) and their orderly stop: a stop flag that their waits
// end on, and a wait for the last of them to end. Tasks hold the group's state themselves, so
// the group may go before its last task does.
class GroupeTaches {
public:
    GroupeTaches();
    GroupeTaches(const GroupeTaches&) = delete;
    GroupeTaches& operator=(const GroupeTaches&) = delete;

    // Starts `tache` as lancer_tache does, counted in the group until it has ended. Still taken
    // once the group is stopping: work that the stop itself gives rise to (a recording handed
    // over when its call is closed) is waited for as well.
    void lancer(std::function<void()> tache);
    // Raises the stop flag and ends every wait below at once. Idempotent.
    void arreter();
    bool arrete() const;
    // Waits for `duree` (until `fin`), less when the stop comes first: true when stopped.
    bool attendre_arret(std::chrono::milliseconds duree);
    bool attendre_arret_jusqua(std::chrono::steady_clock::time_point fin);
    // Waits at most `duree` for every task of the group to end: true when none runs any more.
    bool attendre_fin(std::chrono::milliseconds duree);

    struct Etat;   // shared by the group and its running tasks

private:
    std::shared_ptr<Etat> etat_;
};

// ---- Main thread ----------------------------------------------------------------------------

// How work reaches the main thread: the window host installs a poster that queues a function on
// its main loop. Until one is installed, the thread that called definir_fil_principal (or, with
// no call, the thread that first called initialiser_runtime) runs nothing of others.
using Posteur = std::function<void(std::function<void()>)>;
void definir_fil_principal(Posteur posteur);   // records the calling thread as the main thread
bool est_fil_principal();

// Runs `f` on the main thread and waits for it (directly when already on it); an exception thrown
// by `f` reaches the caller. Never call it while holding a core lock: the main thread may be
// waiting for that lock. Calling it from another thread before a poster is installed, after it
// was removed (definir_fil_principal with none), or after the poster has dropped `f` unrun (its
// loop has ended), is a fault of the caller: std::logic_error. The poster is called under this
// module's lock, so once definir_fil_principal has returned the previous poster is no longer
// being called: its loop may then go.
void sur_fil_principal(const std::function<void()>& f);

// ---- Cancellation ---------------------------------------------------------------------------

// A cancellation flag shared between a waiter and whoever may cut the wait short (an HTTP
// long-poll, a wait for a reply). Subscribers run once, on the cancelling thread, outside any
// lock of this object, so a subscriber may take the waiter's own lock.
class Annulation {
public:
    using Abonnement = std::uint64_t;

    Annulation() = default;
    Annulation(const Annulation&) = delete;
    Annulation& operator=(const Annulation&) = delete;

    // Idempotent: only the first call runs the subscribers.
    void annuler();
    bool annulee() const;
    // Registers `f`; runs it at once (on the caller) when already cancelled. Returns 0 then.
    Abonnement abonner(std::function<void()> f);
    // After it returns, the subscriber will not run and is not running on another thread, so the
    // objects it points at may be destroyed. Called from inside that subscriber, it returns at once.
    void desabonner(Abonnement abonnement);

private:
    mutable std::mutex verrou_;
    std::condition_variable fin_abonne_;
    bool annulee_ = false;
    Abonnement suivant_ = 1;
    std::deque<std::pair<Abonnement, std::function<void()>>> abonnes_;
    Abonnement en_cours_ = 0;          // subscriber being run by annuler(), 0 when none
    std::thread::id fil_annulation_;   // the thread running annuler()
};

// Keeps a subscription for the lifetime of a scope (a wait) and removes it on every exit path.
class AbonnementAnnulation {
public:
    AbonnementAnnulation(Annulation& annulation, std::function<void()> f)
        : annulation_(annulation), abonnement_(annulation.abonner(std::move(f))) {}
    ~AbonnementAnnulation() {
        if (abonnement_ != 0) annulation_.desabonner(abonnement_);
    }
    AbonnementAnnulation(const AbonnementAnnulation&) = delete;
    AbonnementAnnulation& operator=(const AbonnementAnnulation&) = delete;

private:
    Annulation& annulation_;
    Annulation::Abonnement abonnement_;
};

// ---- Wake-up signal -------------------------------------------------------------------------

// A wake-up with one stored permit: reveiller() while nobody waits is kept for the next wait;
// reveiller_tous() wakes every current waiter and stores nothing; fermer() ends every wait, now
// and later, at once (an orderly stop: the tasks waiting on it see their stop flag).
class Signal {
public:
    void reveiller();
    void reveiller_tous();
    void fermer();
    // Waits for a permit or a wake-all; true when woken, false when the duration ran out.
    bool attendre_pour(std::chrono::milliseconds duree);
    // The same wait, also ended by `autre` being cancelled (work it races with has ended): then a
    // permit stored meanwhile is left for the next wait. True when woken by this signal.
    bool attendre_pour(std::chrono::milliseconds duree, Annulation& autre);
    void attendre();

private:
    std::mutex verrou_;
    std::condition_variable condition_;
    bool permis_ = false;
    std::uint64_t generation_tous_ = 0;
    bool ferme_ = false;
};

// ---- Channels -------------------------------------------------------------------------------

// An unbounded channel. It closes when the last Emetteur is destroyed: the receiver then drains
// what is left and gets nothing more.
template <class T> class Emetteur;
template <class T> class Recepteur;
template <class T> std::pair<Emetteur<T>, Recepteur<T>> canal();

// ---- One-shot reply --------------------------------------------------------------------------

// One value sent once and awaited with a deadline; the wait ends empty when the sender is
// dropped without sending or the deadline passes.
template <class T> class EnvoiUneFois;
template <class T> class AttenteUneFois;
template <class T> std::pair<EnvoiUneFois<T>, AttenteUneFois<T>> une_fois();

// ---- Installed value ------------------------------------------------------------------------

// What a higher layer installs for a lower one to call (a hook, a set of functions), read and
// replaced under its own lock. Each is made once with `new` and never destroyed: a detached task
// may still read it while the process exits.
template <class T>
class Installe {
public:
    void installer(T valeur) {
        std::lock_guard verrou(verrou_);
        valeur_ = std::move(valeur);
    }
    T lire() const {
        std::lock_guard verrou(verrou_);
        return valeur_;
    }

private:
    mutable std::mutex verrou_;
    T valeur_{};
};

// ---- Clock ----------------------------------------------------------------------------------

class Horloge {
public:
    virtual ~Horloge() = default;
    // Monotonic milliseconds since the first reading in the process; always a value here.
    virtual std::optional<std::uint64_t> instant_ms() = 0;
    // Signed milliseconds since 1970-01-01 UTC, negative before.
    virtual std::int64_t horodatage_ms() = 0;
};

class HorlogeSysteme final : public Horloge {
public:
    std::optional<std::uint64_t> instant_ms() override;
    std::int64_t horodatage_ms() override;
};

// Whole milliseconds of a time since 1970-01-01 UTC, rounded towards the past: whole days, the
// seconds of the day and the milliseconds of the second all count forwards, so one nanosecond
// before 1970 is -1, not 0.
std::int64_t millisecondes_depuis_1970(std::chrono::nanoseconds depuis_1970);

}  // namespace quorlin::commun::taches

// Template definitions of the channels and one-shot replies.
#include "commun/taches_canaux.hpp"
