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
};

// Waits on `condition` until `pret` holds, the deadline passes or `annulation` is set.
template <class Pret>
void attendre_jusqua(std::unique_lock<std::mutex>& verrou, std::condition_variable& condition,
                     std::optional<std::chrono::steady_clock::time_point> echeance,
                     const Annulation* annulation, Pret pret) {
    auto fini = [&] { return pret() || (annulation != nullptr && annulation->annulee()); };
    if (echeance)
        condition.wait_until(verrou, *echeance, fini);
    else
        condition.wait(verrou, fini);
}

inline std::chrono::steady_clock::time_point echeance_dans(std::chrono::milliseconds duree) {
    return std::chrono::steady_clock::now() + duree;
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
    ~Emetteur() { liberer(); }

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

    void liberer() {
        if (!etat_) return;
        std::lock_guard garde(etat_->verrou);
        if (--etat_->emetteurs == 0) etat_->condition.notify_all();
    }

    std::shared_ptr<detail::EtatCanal<T>> etat_;
};

template <class T>
class Recepteur {
public:
    Recepteur() = default;
    Recepteur(Recepteur&&) noexcept = default;
    Recepteur& operator=(Recepteur&& autre) noexcept {
        if (this != &autre) {
            liberer();
            etat_ = std::move(autre.etat_);
        }
        return *this;
    }
    Recepteur(const Recepteur&) = delete;
    Recepteur& operator=(const Recepteur&) = delete;
    ~Recepteur() { liberer(); }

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
    template <class U>
    friend std::pair<Emetteur<U>, Recepteur<U>> canal();
    explicit Recepteur(std::shared_ptr<detail::EtatCanal<T>> etat) : etat_(std::move(etat)) {}

    std::optional<T> retirer() {
        if (etat_->file.empty()) return std::nullopt;
        std::optional<T> valeur(std::move(etat_->file.front()));
        etat_->file.pop_front();
        return valeur;
    }

    std::optional<T> attendre(std::optional<std::chrono::steady_clock::time_point> echeance,
                              Annulation* annulation) {
        if (!etat_) return std::nullopt;
        std::optional<AbonnementAnnulation> abonnement;
        if (annulation != nullptr)
            abonnement.emplace(*annulation, [etat = etat_] { etat->reveiller(); });
        std::unique_lock verrou(etat_->verrou);
        detail::attendre_jusqua(verrou, etat_->condition, echeance, annulation, [this] {
            return !etat_->file.empty() || etat_->emetteurs == 0;
        });
        return retirer();
    }

    void liberer() {
        if (!etat_) return;
        std::deque<T> restes;
        {
            std::lock_guard garde(etat_->verrou);
            etat_->recepteur_present = false;
            restes.swap(etat_->file);
        }
        etat_.reset();
    }

    std::shared_ptr<detail::EtatCanal<T>> etat_;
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
    EnvoiUneFois(EnvoiUneFois&&) noexcept = default;
    EnvoiUneFois& operator=(EnvoiUneFois&& autre) noexcept {
        if (this != &autre) {
            liberer();
            etat_ = std::move(autre.etat_);
        }
        return *this;
    }
    EnvoiUneFois(const EnvoiUneFois&) = delete;
    EnvoiUneFois& operator=(const EnvoiUneFois&) = delete;
    ~EnvoiUneFois() { liberer(); }

    // Delivers the reply; false when the waiter is gone or a reply was already sent.
    bool envoyer(T valeur) {
        if (!etat_) return false;
        auto etat = std::move(etat_);
        std::lock_guard garde(etat->verrou);
        etat->emetteur_present = false;
        if (!etat->attente_presente) return false;
        etat->valeur.emplace(std::move(valeur));
        etat->condition.notify_all();
        return true;
    }

private:
    template <class U>
    friend std::pair<EnvoiUneFois<U>, AttenteUneFois<U>> une_fois();
    explicit EnvoiUneFois(std::shared_ptr<detail::EtatUneFois<T>> etat) : etat_(std::move(etat)) {}

    // Dropped unsent: the waiter stops waiting at once.
    void liberer() {
        if (!etat_) return;
        {
            std::lock_guard garde(etat_->verrou);
            etat_->emetteur_present = false;
            etat_->condition.notify_all();
        }
        etat_.reset();
    }

    std::shared_ptr<detail::EtatUneFois<T>> etat_;
};

template <class T>
class AttenteUneFois {
public:
    AttenteUneFois() = default;
    AttenteUneFois(AttenteUneFois&&) noexcept = default;
    AttenteUneFois& operator=(AttenteUneFois&& autre) noexcept {
        if (this != &autre) {
            liberer();
            etat_ = std::move(autre.etat_);
        }
        return *this;
    }
    AttenteUneFois(const AttenteUneFois&) = delete;
    AttenteUneFois& operator=(const AttenteUneFois&) = delete;
    ~AttenteUneFois() { liberer(); }

    // The reply; nullopt when `duree` runs out, the sender is dropped unsent, or the reply has
    // already been taken.
    std::optional<T> attendre_pour(std::chrono::milliseconds duree) {
        return attendre(detail::echeance_dans(duree), nullptr);
    }
    // Same, or nullopt when `annulation` is set first.
    std::optional<T> attendre_pour(std::chrono::milliseconds duree, Annulation& annulation) {
        return attendre(detail::echeance_dans(duree), &annulation);
    }

private:
    template <class U>
    friend std::pair<EnvoiUneFois<U>, AttenteUneFois<U>> une_fois();
    explicit AttenteUneFois(std::shared_ptr<detail::EtatUneFois<T>> etat)
        : etat_(std::move(etat)) {}

    std::optional<T> attendre(std::chrono::steady_clock::time_point echeance,
                              Annulation* annulation) {
        if (!etat_) return std::nullopt;
        std::optional<AbonnementAnnulation> abonnement;
        if (annulation != nullptr)
            abonnement.emplace(*annulation, [etat = etat_] { etat->reveiller(); });
        std::unique_lock verrou(etat_->verrou);
        detail::attendre_jusqua(verrou, etat_->condition, echeance, annulation, [this] {
            return etat_->valeur.has_value() || !etat_->emetteur_present;
        });
        std::optional<T> valeur = std::move(etat_->valeur);
        etat_->valeur.reset();
        return valeur;
    }

    void liberer() {
        if (!etat_) return;
        std::optional<T> reste;
        {
            std::lock_guard garde(etat_->verrou);
            etat_->attente_presente = false;
            reste.swap(etat_->valeur);
        }
        etat_.reset();
    }

    std::shared_ptr<detail::EtatUneFois<T>> etat_;
};

template <class T>
std::pair<EnvoiUneFois<T>, AttenteUneFois<T>> une_fois() {
    auto etat = std::make_shared<detail::EtatUneFois<T>>();
    return {EnvoiUneFois<T>(etat), AttenteUneFois<T>(etat)};
}

}  // namespace quorlin::commun::taches
