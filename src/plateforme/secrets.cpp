/*
 * Reads, writes and deletes text secrets through the desktop's Secret Service, using libsecret's
 * blocking calls. Each operation starts one timer, whose cancellable is handed to the blocking
 * store calls it makes, then connects, opens the configured collection and refuses it if locked,
 * and only then searches or creates items. No connection or item is kept in the store object
 * between operations; it holds just its options. Failures come back as results in two wordings,
 * one for a store that cannot be reached and one for other failures.
 */
#include "plateforme/secrets.hpp"

#include <fmt/format.h>
// Opening a collection by its object path is part of libsecret's "unstable" set (stable in
// practice); the service only resolves the alias "default" otherwise.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace quorlin::plateforme::secrets {

using commun::erreur;
using commun::Resultat;

namespace {

constexpr const char* TYPE_CONTENU = "text/plain";

// Our items carry the schema name, so a search never matches another program's items.
const SecretSchema* schema() {
    // Built once, on the first call, and never destroyed before program exit, so the returned
    // pointer can be handed to libsecret freely.
    static const SecretSchema s = [] {
        // Value-initialising leaves the attribute slots after the third with a null name, which is
        // how libsecret finds the end of the list.
        SecretSchema schema{};
        schema.name = "re.quorlin.ruziz.Coffre";
        schema.flags = SECRET_SCHEMA_NONE;
        schema.attributes[0] = {"cible", SECRET_SCHEMA_ATTRIBUTE_STRING};
        schema.attributes[1] = {"utilisateur", SECRET_SCHEMA_ATTRIBUTE_STRING};
        schema.attributes[2] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return schema;
    }();
    return &s;
}

// The deleter is a plain function pointer, so it has to be given at construction; a null pointer
// is never passed to it.
template <class T>
using RefG = std::unique_ptr<T, void (*)(gpointer)>;

template <class T>
RefG<T> prendre(T* objet) {
    // Takes over the caller's reference without adding one: pass only objects whose reference you
    // own, or the count drops once too often.
    return RefG<T>(objet, g_object_unref);
}

// Owns the error a GLib call may set. GLib expects the pointer to be null on entry, so one holder
// can serve several calls only as long as none has failed.
struct ErreurG {
    GError* e = nullptr;
    ~ErreurG() {
        if (e) g_error_free(e);
    }
    const char* message() const { return e ? e->message : "unknown error"; }
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool utf8_valide(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        // Worked example: C3 A9 has a two-byte lead, so c becomes 0x03 with minimum 0x80; the next
        // byte gives (0x03 << 6) | 0x29 = 0xE9.
        unsigned c = p[i];
        std::size_t suite;
        unsigned minimum;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            suite = 1, minimum = 0x80, c &= 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            suite = 2, minimum = 0x800, c &= 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            suite = 3, minimum = 0x10000, c &= 0x07;
        } else {
            return false;
        }
        // n - i still counts the lead byte, so it must exceed the number of continuation bytes; a
        // sequence cut off by the end of the input is refused before anything past it is read.
        if (n - i <= suite) return false;
        for (std::size_t k = 1; k <= suite; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            c = (c << 6) | (p[i + k] & 0x3F);
        }
        // C0 80 decodes to 0, below its minimum 0x80; ED A0 80 gives 0xD800, a surrogate; F4 90 80
        // 80 gives 0x110000, above the range. All three are refused here.
        if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        i += suite + 1;
    }
    return true;
}

// Cancels the store call still running when the delay runs out. libsecret's synchronous calls
// turn a prompt into a wait for its completion, and nobody may be there to answer it.
class Minuterie {
public:
    Minuterie(std::chrono::milliseconds delai) : annulation_(prendre(g_cancellable_new())) {
        // A zero or negative delay starts out cancelled and needs no thread.
        if (delai <= std::chrono::milliseconds::zero()) {
            g_cancellable_cancel(annulation_.get());
            return;
        }
        fil_ = std::thread([this, delai] {
            std::unique_lock verrou(verrou_);
            // The predicate is tested under the mutex before waiting, so a destructor that ran
            // first is still noticed, and a spurious wake-up does not count as the delay running
            // out.
            if (!condition_.wait_for(verrou, delai, [this] { return fini_; }))
                g_cancellable_cancel(annulation_.get());
        });
    }
    ~Minuterie() {
        {
            // The lock covers only the flag. Holding it through the join would deadlock, since the
            // thread must take the mutex again to leave its wait. The join then guarantees that
            // the thread no longer touches the members when they are destroyed.
            std::lock_guard verrou(verrou_);
            fini_ = true;
        }
        condition_.notify_all();
        if (fil_.joinable()) fil_.join();
    }
    // The thread keeps a pointer to this object, which therefore must stay where it was built.
    Minuterie(const Minuterie&) = delete;
    Minuterie& operator=(const Minuterie&) = delete;

    GCancellable* annulation() const { return annulation_.get(); }

private:
    RefG<GCancellable> annulation_;
    std::mutex verrou_;
    std::condition_variable condition_;
    bool fini_ = false;
    std::thread fil_;
};

// Attribute table for libsecret calls. It has no free functions and merely borrows the entry's
// strings, so the entry must outlive it and stay unchanged. Lookups use the target alone, while
// creation stores all three attributes.
class Attributs {
public:
    explicit Attributs(const EntreeSecrete& entree, bool complets)
        : table_(g_hash_table_new(g_str_hash, g_str_equal)) {
        g_hash_table_insert(table_, const_cast<char*>("cible"), const_cast<char*>(entree.cible.c_str()));
        if (complets) {
            g_hash_table_insert(table_, const_cast<char*>("utilisateur"),
                                const_cast<char*>(entree.utilisateur.c_str()));
            g_hash_table_insert(table_, const_cast<char*>("service"),
                                const_cast<char*>(entree.service.c_str()));
        }
    }
    ~Attributs() { g_hash_table_unref(table_); }
    Attributs(const Attributs&) = delete;
    Attributs& operator=(const Attributs&) = delete;
    GHashTable* table() const { return table_; }

private:
    GHashTable* table_;
};

// Frees the list and drops the reference held on each element. An empty GList is a null pointer,
// for which unique_ptr does not call this.
struct LibererListe {
    void operator()(GList* liste) const { g_list_free_full(liste, g_object_unref); }
};
using ListeElements = std::unique_ptr<GList, LibererListe>;

// Tells whether an error means that the store is out of reach. The domain is checked before the
// code because code numbers have meaning only within their domain. The error must not be null.
bool injoignable(const GError* e) {
    if (e->domain == SECRET_ERROR)
        return e->code == SECRET_ERROR_IS_LOCKED || e->code == SECRET_ERROR_NO_SUCH_OBJECT;
    if (e->domain == G_IO_ERROR) return e->code == G_IO_ERROR_CLOSED || e->code == G_IO_ERROR_CANCELLED;
    if (e->domain != G_DBUS_ERROR) return false;
    switch (e->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_REPLY:
        case G_DBUS_ERROR_TIMEOUT:
        case G_DBUS_ERROR_TIMED_OUT:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_UNKNOWN_OBJECT:
            return true;
        default:
            return false;
    }
}

class MagasinSecretService final : public MagasinSecrets {
public:
    explicit MagasinSecretService(OptionsSecretService options) : options_(std::move(options)) {}

    Resultat<std::optional<std::string>> lire(const EntreeSecrete& entree) override {
        // One delay covers the whole operation: with 5000 ms, a connection that takes 4000 leaves
        // 1000 for opening the collection and searching.
        Minuterie minuterie(options_.delai);
        auto elements = chercher(entree, SECRET_SEARCH_LOAD_SECRETS, minuterie);
        if (!elements) return erreur(elements.erreur());
        // Finding no item is a normal outcome, reported as an empty optional and not as an error.
        if (!*elements) return std::optional<std::string>{};

        // Without SECRET_SEARCH_ALL the search returns at most one item, so the head of the list
        // is the whole answer.
        auto* element = static_cast<SecretItem*>(elements->get()->data);
        SecretValue* valeur = secret_item_get_secret(element);
        if (!valeur) return erreur(description_defaillance("the item's secret could not be loaded"));
        gsize taille = 0;
        const gchar* octets = secret_value_get(valeur, &taille);
        // The bytes belong to the secret value, so they are checked and copied into the result
        // before its reference is released.
        Resultat<std::optional<std::string>> resultat =
            utf8_valide(reinterpret_cast<const unsigned char*>(octets), taille)
                ? Resultat<std::optional<std::string>>(std::string(octets, taille))
                : Resultat<std::optional<std::string>>(erreur(std::string(DESCRIPTION_NON_UTF8)));
        // The secret's own buffer is wiped by libsecret when released.
        secret_value_unref(valeur);
        return resultat;
    }

    Resultat<void> ecrire(const EntreeSecrete& entree, std::string_view valeur) override {
        // Checked before the store is contacted, so that nothing is written that a later read
        // would refuse.
        if (!utf8_valide(reinterpret_cast<const unsigned char*>(valeur.data()), valeur.size()))
            return erreur(std::string(DESCRIPTION_NON_UTF8));
        Minuterie minuterie(options_.delai);
        auto collection = ouvrir_collection(minuterie);
        if (!collection) return erreur(collection.erreur());

        ErreurG e;
        Attributs attributs(entree, true);
        // The explicit length matters: a string_view need not end with a null byte, and a negative
        // length would make libsecret look for one.
        SecretValue* secret = secret_value_new(valeur.data(), static_cast<gssize>(valeur.size()), TYPE_CONTENU);
        // The target also serves as the item's visible label. The replace flag overwrites an item
        // that has the same attributes instead of adding a duplicate.
        SecretItem* element = secret_item_create_sync(collection->get(), schema(), attributs.table(),
                                                      entree.cible.c_str(), secret,
                                                      SECRET_ITEM_CREATE_REPLACE,
                                                      minuterie.annulation(), &e.e);
        secret_value_unref(secret);
        if (element) g_object_unref(element);
        if (e.e) return erreur(decrire(e, minuterie));
        return {};
    }

    Resultat<void> effacer(const EntreeSecrete& entree) override {
        Minuterie minuterie(options_.delai);
        // Asks for every match, since the target alone may match items that differ in user or
        // service. Secrets are not loaded because deletion does not need them.
        auto elements = chercher(entree, SECRET_SEARCH_ALL, minuterie);
        if (!elements) return erreur(elements.erreur());
        ErreurG e;
        // An empty list skips the loop, so erasing an absent entry succeeds. The first failure
        // stops the loop, and items deleted before it stay deleted.
        for (GList* l = elements->get(); l; l = l->next) {
            if (!secret_item_delete_sync(static_cast<SecretItem*>(l->data), minuterie.annulation(), &e.e))
                return erreur(decrire(e, minuterie));
        }
        return {};
    }

private:
    // The entry's items (none when it has no item), looked up by target name alone.
    Resultat<ListeElements> chercher(const EntreeSecrete& entree, SecretSearchFlags options,
                                     const Minuterie& minuterie) {
        auto collection = ouvrir_collection(minuterie);
        if (!collection) return erreur(collection.erreur());
        ErreurG e;
        Attributs attributs(entree, false);
        ListeElements elements(secret_collection_search_sync(collection->get(), schema(), attributs.table(),
                                                             options, minuterie.annulation(), &e.e));
        // The error is tested rather than the list, because a null list is also the answer when
        // nothing matches.
        if (e.e) return erreur(decrire(e, minuterie));
        return elements;
    }

    // The collection behind the alias, unlocked. A locked collection is refused here rather than
    // handed to libsecret, whose calls would ask the desktop for the password.
    Resultat<RefG<SecretCollection>> ouvrir_collection(const Minuterie& minuterie) {
        ErreurG e;
        SecretService* service =
            secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, minuterie.annulation(), &e.e);
        if (!service) return erreur(description_acces_impossible(detail(e, minuterie)));
        auto garde_service = prendre(service);
        const char* nom = options_.collection.c_str();
        // A leading '/' marks a D-Bus object path, opened directly; any other text, such as
        // "default", is resolved as an alias.
        SecretCollection* collection =
            nom[0] == '/'
                ? secret_collection_new_for_dbus_path_sync(service, nom, SECRET_COLLECTION_NONE,
                                                           minuterie.annulation(), &e.e)
                : secret_collection_for_alias_sync(service, nom, SECRET_COLLECTION_NONE,
                                                   minuterie.annulation(), &e.e);
        if (e.e) return erreur(decrire(e, minuterie));
        // An alias that points to no collection gives null without setting an error, so this case
        // needs its own message.
        if (!collection)
            return erreur(description_acces_impossible(fmt::format("no collection is known as '{}'", nom)));
        auto garde = prendre(collection);
        if (secret_collection_get_locked(collection))
            return erreur(description_acces_impossible(fmt::format("the collection '{}' is locked", nom)));
        return garde;
    }

    std::string detail(const ErreurG& e, const Minuterie& minuterie) const {
        // Only the timer cancels this object, so a cancelled state means that the delay ran out;
        // this text names the delay where the library's error would only report a cancellation.
        if (g_cancellable_is_cancelled(minuterie.annulation()))
            return fmt::format("the Secret Service did not answer within {} ms", options_.delai.count());
        return e.message();
    }

    // A store that is gone, silent or locked is inaccessible; anything else is a failure.
    std::string decrire(const ErreurG& e, const Minuterie& minuterie) const {
        // Cancellation is tested first, so a timeout counts as inaccessible whatever error the
        // interrupted call reported.
        bool inaccessible = g_cancellable_is_cancelled(minuterie.annulation()) || injoignable(e.e);
        return inaccessible ? description_acces_impossible(detail(e, minuterie))
                            : description_defaillance(detail(e, minuterie));
    }

    OptionsSecretService options_;
};

}  // namespace

// The fixed prefix sets this case apart from description_defaillance; a full text reads "Couldn't
// access platform secure storage: the collection 'default' is locked".
std::string description_acces_impossible(std::string_view detail) {
    return fmt::format("Couldn't access platform secure storage: {}", detail);
}

std::string description_defaillance(std::string_view detail) {
    return fmt::format("Platform secure storage failure: {}", detail);
}

// Only stores the options: the service is first contacted by a read, write or erase, so an
// unreachable store shows up there and not here.
std::shared_ptr<MagasinSecrets> creer_magasin_secret_service(OptionsSecretService options) {
    return std::make_shared<MagasinSecretService>(std::move(options));
}

}  // namespace quorlin::plateforme::secrets
