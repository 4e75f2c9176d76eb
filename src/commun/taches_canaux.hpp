#pragma once
// Channels and one-shot replies: the templates announced in taches.hpp.
//
// Both are a small shared state guarded by one mutex and one condition variable. A wait that
// takes an Annulation subscribes before it locks the state and unsubscribes after it has let
// go of it, so the subscriber (which locks the state to wake the waiter) can never deadlock
// with the waiter.

#include "commun/taches.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quorlin::commun::taches {

namespace detail {

template <class T>
struct EtatCanal {
    std::mutex verrou;
    std::condition_variable condition;
    std::deque<T> file;
    std::size_t emetteurs = 1;
    bool recepteur_present = true;

    void reveiller() {
        std::lock_guard garde(verrou);
        condition.notify_all();
    }
    void quitter_emetteur() {
        std::lock_guard garde(verrou);
        if (--emetteurs == 0) condition.notify_all();
    }
    // Queued values are dropped with the receiver, outside the lock.
    void quitter_recepteur() {
        std::deque<T> restes;
        std::lock_guard garde(verrou);
        recepteur_present = false;
        restes.swap(file);
    }
};

template <class T>
struct EtatUneFois {
    std::mutex verrou;
    std::condition_variable condition;
    std::optional<T> valeur;
    bool emetteur_present = true;
    bool attente_presente = true;

    void reveiller() {
        std::lock_guard garde(verrou);
        condition.notify_all();
    }
    // Sent or dropped unsent: either way the waiter stops waiting.
    void quitter_emetteur() {
        std::lock_guard garde(verrou);
        emetteur_present = false;
        condition.notify_all();
    }
    void quitter_attente() {
        std::optional<T> reste;
        std::lock_guard garde(verrou);
        attente_presente = false;
        reste.swap(valeur);
    }
};

// One move-only end of a shared state: letting it go (destruction, or assigning another end
// over it) tells the state through `Quitter`.
template <class Etat, void (Etat::*Quitter)()>
class Bout {
public:
    Bout() = default;
    explicit Bout(std::shared_ptr<Etat> etat) : etat_(std::move(etat)) {}
    Bout(Bout&&) noexcept = default;
    Bout& operator=(Bout&& autre) noexcept {
        if (this != &autre) {
            lacher();
            etat_ = std::move(autre.etat_);
        }
        return *this;
    }
    Bout(const Bout&) = delete;
    Bout& operator=(const Bout&) = delete;
    ~Bout() { lacher(); }

    void lacher() {
        if (!etat_) return;
        ((*etat_).*Quitter)();
        etat_.reset();
    }
    const std::shared_ptr<Etat>& partage() const { return etat_; }
    Etat* operator->() const { return etat_.get(); }
    explicit operator bool() const { return etat_ != nullptr; }

private:
    std::shared_ptr<Etat> etat_;
};

inline std::optional<std::chrono::steady_clock::time_point> echeance_dans(
    std::chrono::milliseconds duree) {
    return std::chrono::steady_clock::now() + duree;
}

// Waits on the state until `pret` holds, the deadline passes (none: no deadline) or `annulation`
// is set, then answers `prendre()` under the state's lock.
template <class Etat, class Pret, class Prendre>
auto attendre_sur(const std::shared_ptr<Etat>& etat,
                  std::optional<std::chrono::steady_clock::time_point> echeance,
                  Annulation* annulation, Pret pret, Prendre prendre) {
    std::optional<AbonnementAnnulation> abonnement;
    if (annulation != nullptr) abonnement.emplace(*annulation, [etat] { etat->reveiller(); });
    std::unique_lock verrou(etat->verrou);
    auto fini = [&] { return pret() || (annulation != nullptr && annulation->annulee()); };
    if (echeance)
        etat->condition.wait_until(verrou, *echeance, fini);
    else
        etat->condition.wait(verrou, fini);
    return prendre();
}

}  // namespace detail

// ---- Channels -------------------------------------------------------------------------------

template <class T>
class Emetteur {
public:
    Emetteur() = default;
    Emetteur(const Emetteur& autre) : etat_(autre.etat_) {
        if (etat_) {
            std::lock_guard garde(etat_->verrou);
            ++etat_->emetteurs;
        }
    }
    Emetteur(Emetteur&& autre) noexcept : etat_(std::move(autre.etat_)) {}
    Emetteur& operator=(Emetteur autre) noexcept {
        std::swap(etat_, autre.etat_);
        return *this;
    }
    ~Emetteur() {
        if (etat_) etat_->quitter_emetteur();
    }

    // Queues `valeur`; false when the receiver is gone (the value is dropped then).
    bool envoyer(T valeur) {
        if (!etat_) return false;
        std::lock_guard garde(etat_->verrou);
        if (!etat_->recepteur_present) return false;
        etat_->file.push_back(std::move(valeur));
        etat_->condition.notify_one();
        return true;
    }

private:
    template <class U>
    friend std::pair<Emetteur<U>, Recepteur<U>> canal();
    explicit Emetteur(std::shared_ptr<detail::EtatCanal<T>> etat) : etat_(std::move(etat)) {}

    std::shared_ptr<detail::EtatCanal<T>> etat_;
};

template <class T>
class Recepteur {
public:
    Recepteur() = default;

    // The next value, in sending order; nullopt once every sender is gone and the queue is
    // drained.
    std::optional<T> recevoir() { return attendre({}, nullptr); }
    // Same, or nullopt when `annulation` is set first.
    std::optional<T> recevoir(Annulation& annulation) { return attendre({}, &annulation); }
    // Same, or nullopt when `duree` runs out first.
    std::optional<T> recevoir_pour(std::chrono::milliseconds duree) {
        return attendre(detail::echeance_dans(duree), nullptr);
    }
    std::optional<T> recevoir_pour(std::chrono::milliseconds duree, Annulation& annulation) {
        return attendre(detail::echeance_dans(duree), &annulation);
    }
    // A value already queued, without waiting.
    std::optional<T> essayer_recevoir() {
        if (!etat_) return std::nullopt;
        std::lock_guard garde(etat_->verrou);
        return retirer();
    }
    // Every sender is gone and nothing is left to receive: an empty answer from the waits above
    // means the channel is over, not that time ran out.
    bool ferme() const {
        if (!etat_) return true;
        std::lock_guard garde(etat_->verrou);
        return etat_->emetteurs == 0 && etat_->file.empty();
    }

private:
    using Etat = detail::EtatCanal<T>;

    template <class U>
    friend std::pair<Emetteur<U>, Recepteur<U>> canal();
    explicit Recepteur(std::shared_ptr<Etat> etat) : etat_(std::move(etat)) {}

    std::optional<T> retirer() {
        if (etat_->file.empty()) return std::nullopt;
        std::optional<T> valeur(std::move(etat_->file.front()));
        etat_->file.pop_front();
        return valeur;
    }

    std::optional<T> attendre(std::optional<std::chrono::steady_clock::time_point> echeance,
                              Annulation* annulation) {
        if (!etat_) return std::nullopt;
        return detail::attendre_sur(
            etat_.partage(), echeance, annulation,
            [this] { return !etat_->file.empty() || etat_->emetteurs == 0; },
            [this] { return retirer(); });
    }

    detail::Bout<Etat, &Etat::quitter_recepteur> etat_;
};

template <class T>
std::pair<Emetteur<T>, Recepteur<T>> canal() {
    auto etat = std::make_shared<detail::EtatCanal<T>>();
    return {Emetteur<T>(etat), Recepteur<T>(etat)};
}

// ---- One-shot reply --------------------------------------------------------------------------

template <class T>
class EnvoiUneFois {
public:
    EnvoiUneFois() = default;

    // Delivers the reply; false when the waiter is gone or a reply was already sent.
    bool envoyer(T valeur) {
        if (!etat_) return false;
        bool livre = false;
        {
            std::lock_guard garde(etat_->verrou);
            if (etat_->attente_presente) {
                etat_->valeur.emplace(std::move(valeur));
                livre = true;
            }
        }
        etat_.lacher();
        return livre;
    }

private:
    using Etat = detail::EtatUneFois<T>;

    template <class U>
    friend std::pair<EnvoiUneFois<U>, AttenteUneFois<U>> une_fois();
    explicit EnvoiUneFois(std::shared_ptr<Etat> etat) : etat_(std::move(etat)) {}

    detail::Bout<Etat, &Etat::quitter_emetteur> etat_;
};

template <class T>
class AttenteUneFois {
public:
    AttenteUneFois() = default;

    // The reply; nullopt when `duree` runs out, the sender is dropped unsent, or the reply has
    // already been taken.
    std::optional<T> attendre_pour(std::chrono::milliseconds duree) {
        return attendre(duree, nullptr);
    }
    // Same, or nullopt when `annulation` is set first.
    std::optional<T> attendre_pour(std::chrono::milliseconds duree, Annulation& annulation) {
        return attendre(duree, &annulation);
    }
    // The reply if it has come, without waiting (a wait with no time left still sleeps until
    // the kernel's timer fires).
    std::optional<T> essayer_recevoir() {
        if (!etat_) return std::nullopt;
        std::lock_guard garde(etat_->verrou);
        return std::exchange(etat_->valeur, std::nullopt);
    }

private:
    using Etat = detail::EtatUneFois<T>;

    template <class U>
    friend std::pair<EnvoiUneFois<U>, AttenteUneFois<U>> une_fois();
    explicit AttenteUneFois(std::shared_ptr<Etat> etat) : etat_(std::move(etat)) {}

    std::optional<T> attendre(std::chrono::milliseconds duree, Annulation* annulation) {
        if (!etat_) return std::nullopt;
        return detail::attendre_sur(
            etat_.partage(), detail::echeance_dans(duree), annulation,
            [this] { return etat_->valeur.has_value() || !etat_->emetteur_present; },
            [this] { return std::exchange(etat_->valeur, std::nullopt); });
    }

    detail::Bout<Etat, &Etat::quitter_attente> etat_;
};

template <class T>
std::pair<EnvoiUneFois<T>, AttenteUneFois<T>> une_fois() {
    auto etat = std::make_shared<detail::EtatUneFois<T>>();
    return {EnvoiUneFois<T>(etat), AttenteUneFois<T>(etat)};
}

}  // namespace quorlin::commun::taches
