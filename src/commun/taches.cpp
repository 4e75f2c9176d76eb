#include "commun/taches.hpp"

#include "commun/journaliseur.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <typeinfo>

namespace quorlin::commun::taches {

constexpr std::string_view CIBLE = "quorlin_ruziz_lib::commun::taches";

namespace {

using commun::journaliseur::journal_avert;

// An idle worker that gets no task for this long ends, so a burst of blocking tasks does not
// leave its threads behind for the rest of the process.
constexpr auto RETRAITE_INACTIF = std::chrono::seconds(60);

// The name of the exception's type, never its message: a message may quote the input that
// failed, and that input may be a secret.
std::string nom_exception(const std::type_info& type) {
    int statut = 0;
    char* nom = abi::__cxa_demangle(type.name(), nullptr, nullptr, &statut);
    std::string resultat = statut == 0 && nom != nullptr ? nom : type.name();
    std::free(nom);
    return resultat;
}

void executer(std::function<void()>& tache) {
    try {
        tache();
    } catch (const std::exception& e) {
        journal_avert(CIBLE, "tâche interrompue par une exception {}", nom_exception(typeid(e)));
    } catch (...) {
        journal_avert(CIBLE, "tâche interrompue par une exception inconnue");
    }
}

// The elastic pool: every queued task has a thread that will take it, either an idle worker
// already woken for it or a new one, so tasks that block never hold up the others.
class Reserve {
public:
    void lancer(std::function<void()> tache) {
        std::unique_lock verrou(verrou_);
        file_.push_back(std::move(tache));
        // Each idle worker takes one queued task when it wakes; a task beyond them gets a thread
        // of its own.
        if (file_.size() <= inactifs_) {
            condition_.notify_one();
            return;
        }
        try {
            std::thread(&Reserve::travailler, this).detach();
        } catch (const std::system_error& e) {
            // The task stays queued: the next worker that finishes or starts takes it.
            verrou.unlock();
            journal_avert(CIBLE, "impossible de démarrer un fil de tâches : {}", e.code().value());
        }
    }

private:
    void travailler() {
        std::unique_lock verrou(verrou_);
        for (;;) {
            if (file_.empty()) {
                ++inactifs_;
                const bool tache_arrivee = condition_.wait_for(
                    verrou, RETRAITE_INACTIF, [this] { return !file_.empty(); });
                --inactifs_;
                if (!tache_arrivee) return;
            }
            std::function<void()> tache = std::move(file_.front());
            file_.pop_front();
            verrou.unlock();
            executer(tache);
            tache = nullptr;   // what the task owns goes before the worker waits again
            verrou.lock();
        }
    }

    std::mutex verrou_;
    std::condition_variable condition_;
    std::deque<std::function<void()>> file_;
    std::size_t inactifs_ = 0;
};

// Detached workers may still run while the process exits: the pool is never destroyed.
Reserve& reserve() {
    static Reserve* const instance = new Reserve();
    return *instance;
}

struct FilPrincipal {
    std::mutex verrou;
    std::optional<std::thread::id> fil;
    Posteur posteur;
};

FilPrincipal& fil_principal() {
    static FilPrincipal* const instance = new FilPrincipal();
    return *instance;
}

// One hand-off to the main thread. The posted function owns a share of it; when the poster
// drops that function without running it, the last share going ends the caller's wait.
struct Passage {
    std::mutex verrou;
    std::condition_variable condition;
    bool fini = false;
    bool execute = false;
    std::exception_ptr exception;

    void terminer(bool a_execute, std::exception_ptr e) {
        std::lock_guard garde(verrou);
        if (fini) return;
        fini = true;
        execute = a_execute;
        exception = std::move(e);
        condition.notify_all();
    }
};

struct GardePassage {
    explicit GardePassage(std::shared_ptr<Passage> p) : passage(std::move(p)) {}
    GardePassage(const GardePassage&) = delete;
    GardePassage& operator=(const GardePassage&) = delete;
    ~GardePassage() { passage->terminer(false, nullptr); }

    std::shared_ptr<Passage> passage;
};

}  // namespace

// ---- Tasks ---------------------------------------------------------------------------------

void initialiser_runtime() {
    reserve();
    auto& principal = fil_principal();
    std::lock_guard garde(principal.verrou);
    if (!principal.fil) principal.fil = std::this_thread::get_id();
}

void lancer_tache(std::function<void()> tache) {
    if (!tache) throw std::invalid_argument("lancer_tache : tâche vide");
    reserve().lancer(std::move(tache));
}

// ---- A group of tasks and its orderly stop ---------------------------------------------------

struct GroupeTaches::Etat {
    std::mutex verrou;
    std::condition_variable condition;
    bool arrete = false;
    std::size_t en_cours = 0;
};

namespace {

// Counts one task of a group until it is destroyed, on every way out of the task.
class CompteTache {
public:
    explicit CompteTache(std::shared_ptr<GroupeTaches::Etat> etat) : etat_(std::move(etat)) {
        std::lock_guard garde(etat_->verrou);
        ++etat_->en_cours;
    }
    CompteTache(const CompteTache&) = delete;
    CompteTache& operator=(const CompteTache&) = delete;
    ~CompteTache() {
        std::lock_guard garde(etat_->verrou);
        if (--etat_->en_cours == 0) etat_->condition.notify_all();
    }

private:
    std::shared_ptr<GroupeTaches::Etat> etat_;
};

}  // namespace

GroupeTaches::GroupeTaches() : etat_(std::make_shared<Etat>()) {}

void GroupeTaches::lancer(std::function<void()> tache) {
    if (!tache) throw std::invalid_argument("lancer : tâche vide");
    // Counted from now, so that a stop that begins before the task runs still waits for it. The
    // task's own captures go before the count does: what it held is released by then.
    auto compte = std::make_shared<CompteTache>(etat_);
    lancer_tache([compte = std::move(compte), tache = std::move(tache)]() mutable {
        struct Liberer {
            std::function<void()>& tache;
            ~Liberer() { tache = nullptr; }
        } liberer{tache};
        tache();
    });
}

void GroupeTaches::arreter() {
    std::lock_guard garde(etat_->verrou);
    etat_->arrete = true;
    etat_->condition.notify_all();
}

bool GroupeTaches::arrete() const {
    std::lock_guard garde(etat_->verrou);
    return etat_->arrete;
}

bool GroupeTaches::attendre_arret(std::chrono::milliseconds duree) {
    return attendre_arret_jusqua(std::chrono::steady_clock::now() + duree);
}

bool GroupeTaches::attendre_arret_jusqua(std::chrono::steady_clock::time_point fin) {
    std::unique_lock verrou(etat_->verrou);
    return etat_->condition.wait_until(verrou, fin, [&] { return etat_->arrete; });
}

bool GroupeTaches::attendre_fin(std::chrono::milliseconds duree) {
    std::unique_lock verrou(etat_->verrou);
    return etat_->condition.wait_for(verrou, duree, [&] { return etat_->en_cours == 0; });
}

// ---- Main thread ----------------------------------------------------------------------------

void definir_fil_principal(Posteur posteur) {
    auto& principal = fil_principal();
    std::lock_guard garde(principal.verrou);
    principal.fil = std::this_thread::get_id();
    principal.posteur = std::move(posteur);
}

bool est_fil_principal() {
    auto& principal = fil_principal();
    std::lock_guard garde(principal.verrou);
    return principal.fil == std::this_thread::get_id();
}

void sur_fil_principal(const std::function<void()>& f) {
    auto& principal = fil_principal();
    auto passage = std::make_shared<Passage>();
    {
        auto garde = std::make_shared<GardePassage>(passage);
        // `f` is only used before the caller is released, so the reference stays valid.
        auto poste = [garde = std::move(garde), &f] {
            std::exception_ptr exception;
            try {
                f();
            } catch (...) {
                exception = std::current_exception();
            }
            garde->passage->terminer(true, std::move(exception));
        };
        std::unique_lock verrou(principal.verrou);
        if (principal.fil == std::this_thread::get_id()) {
            verrou.unlock();
            f();
            return;
        }
        if (!principal.posteur) throw std::logic_error("sur_fil_principal : aucune boucle principale installée");
        // Under the lock: the poster's loop cannot be taken away while it queues.
        principal.posteur(std::move(poste));
    }
    std::exception_ptr exception;
    {
        std::unique_lock verrou(passage->verrou);
        passage->condition.wait(verrou, [&] { return passage->fini; });
        if (!passage->execute)
            throw std::logic_error("sur_fil_principal : la boucle principale a abandonné l'appel");
        // Taken out under the lock: the main thread may drop its share of the passage later.
        exception = std::move(passage->exception);
    }
    if (exception) std::rethrow_exception(std::move(exception));
}

// ---- Cancellation ---------------------------------------------------------------------------

void Annulation::annuler() {
    std::unique_lock verrou(verrou_);
    if (annulee_) return;
    annulee_ = true;
    fil_annulation_ = std::this_thread::get_id();
    while (!abonnes_.empty()) {
        auto [abonnement, f] = std::move(abonnes_.front());
        abonnes_.pop_front();
        en_cours_ = abonnement;
        verrou.unlock();
        try {
            f();
        } catch (...) {
            verrou.lock();
            en_cours_ = 0;
            fin_abonne_.notify_all();
            throw;
        }
        f = nullptr;
        verrou.lock();
        en_cours_ = 0;
        fin_abonne_.notify_all();
    }
}

bool Annulation::annulee() const {
    std::lock_guard garde(verrou_);
    return annulee_;
}

Annulation::Abonnement Annulation::abonner(std::function<void()> f) {
    {
        std::lock_guard garde(verrou_);
        if (!annulee_) {
            const Abonnement abonnement = suivant_++;
            abonnes_.emplace_back(abonnement, std::move(f));
            return abonnement;
        }
    }
    f();
    return 0;
}

void Annulation::desabonner(Abonnement abonnement) {
    if (abonnement == 0) return;
    std::unique_lock verrou(verrou_);
    auto position = std::find_if(abonnes_.begin(), abonnes_.end(),
                                 [&](const auto& abonne) { return abonne.first == abonnement; });
    if (position != abonnes_.end()) {
        auto retire = std::move(position->second);
        abonnes_.erase(position);
        verrou.unlock();   // the subscriber's captures are released outside the lock
        return;
    }
    // Running on the cancelling thread: wait for it to finish, unless it is that subscriber
    // itself unsubscribing.
    if (fil_annulation_ != std::this_thread::get_id())
        fin_abonne_.wait(verrou, [&] { return en_cours_ != abonnement; });
}

// ---- Wake-up signal -------------------------------------------------------------------------

void Signal::reveiller() {
    std::lock_guard garde(verrou_);
    permis_ = true;
    condition_.notify_one();
}

void Signal::reveiller_tous() {
    std::lock_guard garde(verrou_);
    ++generation_tous_;
    condition_.notify_all();
}

void Signal::fermer() {
    std::lock_guard garde(verrou_);
    ferme_ = true;
    condition_.notify_all();
}

bool Signal::attendre_pour(std::chrono::milliseconds duree) {
    std::unique_lock verrou(verrou_);
    const std::uint64_t generation = generation_tous_;
    const bool reveille = condition_.wait_for(
        verrou, duree, [&] { return ferme_ || permis_ || generation_tous_ != generation; });
    if (!reveille) return false;
    if (ferme_) return true;
    // Woken by a wake-all: a permit stored meanwhile stays for the next wait.
    if (generation_tous_ == generation) permis_ = false;
    return true;
}

bool Signal::attendre_pour(std::chrono::milliseconds duree, Annulation& autre) {
    // The subscriber takes this signal's lock, so its notice cannot fall between the check of
    // the predicate and the wait.
    AbonnementAnnulation abonnement(autre, [this] {
        std::lock_guard garde(verrou_);
        condition_.notify_all();
    });
    std::unique_lock verrou(verrou_);
    const std::uint64_t generation = generation_tous_;
    const bool reveille = condition_.wait_for(verrou, duree, [&] {
        return ferme_ || autre.annulee() || permis_ || generation_tous_ != generation;
    });
    if (!reveille) return false;
    if (ferme_) return true;
    if (autre.annulee()) return false;
    if (generation_tous_ == generation) permis_ = false;
    return true;
}

void Signal::attendre() {
    std::unique_lock verrou(verrou_);
    const std::uint64_t generation = generation_tous_;
    condition_.wait(verrou, [&] { return ferme_ || permis_ || generation_tous_ != generation; });
    if (!ferme_ && generation_tous_ == generation) permis_ = false;
}

// ---- Clock ----------------------------------------------------------------------------------

std::int64_t millisecondes_depuis_1970(std::chrono::nanoseconds depuis_1970) {
    return std::chrono::floor<std::chrono::milliseconds>(depuis_1970).count();
}

std::optional<std::uint64_t> HorlogeSysteme::instant_ms() {
    // A function-local static is initialised exactly once, even by concurrent first calls.
    static const auto reference = std::chrono::steady_clock::now();
    const auto ecoule = std::chrono::steady_clock::now() - reference;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(ecoule).count());
}

std::int64_t HorlogeSysteme::horodatage_ms() {
    return millisecondes_depuis_1970(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch()));
}

}  // namespace quorlin::commun::taches
