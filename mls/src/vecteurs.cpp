/*
 * Runs JSON test cases against the MLS code and counts those that pass, fail or are skipped.
 * verifier walks the list, genre_de picks a check from the fields present, and the check reads
 * inputs and compares results through a Cas, which keeps the first problem. Composite cases open a
 * nested Cas per sub-object and pass its reason up with a prefix, so the final note says where the
 * mismatch lies. Tree operation, tree validation, TreeKEM and passive client cases are run by
 * other modules, and their outcome is recorded the same way.
 */
#include "mls/vecteurs.hpp"

#include <fmt/format.h>

#include <functional>
#include <map>
#include <optional>
#include <string_view>

#include "mls/arbre.hpp"
#include "mls/arbre_secrets.hpp"
#include "mls/bienvenue.hpp"
#include "mls/calendrier.hpp"
#include "mls/etiquettes.hpp"
#include "mls/primitives.hpp"
#include "mls/protection.hpp"
#include "mls/transcription.hpp"
#include "mls/vecteurs_arbre.hpp"
#include "mls/vecteurs_passifs.hpp"

namespace quorlin::mls::vecteurs {

namespace {

using nlohmann::json;
using namespace structures;

// Cases that name another suite are counted as ignored, not as failed.
constexpr std::uint64_t SUITE = 1;

// Decodes and encodes again. The caller compares the result with the input, so a field lost or
// written differently shows up as a byte difference.
template <class T>
Resultat<Octets> reencoder_structure(Vue octets) {
    auto valeur = codec::decoder<T>(octets);
    if (!valeur) return erreur(std::move(valeur).erreur());
    return codec::encoder(*valeur);
}

template <WireFormat Format>
Resultat<Octets> reencoder_message(Vue octets) {
    auto message = codec::decoder<MLSMessage>(octets);
    if (!message) return erreur(std::move(message).erreur());
    // An MLSMessage can carry several formats, and a message of the wrong one would still come
    // back byte for byte. This check ties the name in the table to the format it stands for.
    if (message->wire_format.type() != Format) return erreur("format de message inattendu");
    return codec::encoder(*message);
}

using Reencodeur = Resultat<Octets> (*)(Vue);
// Built on the first call and shared afterwards. The keys are views of string literals, so they
// stay valid for the life of the program.
const std::map<std::string_view, Reencodeur>& structures_messages() {
    static const std::map<std::string_view, Reencodeur> STRUCTURES = {
        {"mls_welcome", reencoder_message<WireFormat::welcome>},
        {"mls_group_info", reencoder_message<WireFormat::group_info>},
        {"mls_key_package", reencoder_message<WireFormat::key_package>},
        {"ratchet_tree", reencoder_structure<RatchetTree>},
        {"group_secrets", reencoder_structure<GroupSecrets>},
        {"add_proposal", reencoder_structure<Add>},
        {"update_proposal", reencoder_structure<Update>},
        {"remove_proposal", reencoder_structure<Remove>},
        {"pre_shared_key_proposal", reencoder_structure<PreSharedKey>},
        {"re_init_proposal", reencoder_structure<ReInit>},
        {"external_init_proposal", reencoder_structure<ExternalInit>},
        {"group_context_extensions_proposal", reencoder_structure<GroupContextExtensions>},
        {"commit", reencoder_structure<Commit>},
        {"public_message_application", reencoder_message<WireFormat::public_message>},
        {"public_message_proposal", reencoder_message<WireFormat::public_message>},
        {"public_message_commit", reencoder_message<WireFormat::public_message>},
        {"private_message", reencoder_message<WireFormat::private_message>},
    };
    return STRUCTURES;
}

// One case being checked. The first problem is kept; reads after it return empty values, so a
// check reads straight through and looks at the outcome once.
class Cas {
public:
    // Keeps a reference to the JSON, which must outlive this object.
    explicit Cas(const json& j) : j_(j) {}

    bool echec() const { return raison_.has_value(); }
    // May be called only once echec() is true, since it dereferences the optional.
    const std::string& raison() const { return *raison_; }
    void echouer(std::string raison) {
        // Later failures are often consequences of the first, such as an empty value read from a
        // missing field, so they do not replace it.
        if (!raison_) raison_ = std::move(raison);
    }

    // Returns a reference even when the field is absent, hence the static null value. The readers
    // below then reject that null as a wrong type, but their message is dropped because the
    // missing field was recorded first.
    const json& champ(std::string_view cle) {
        static const json NUL;
        // Looking up a key makes sense on an object only; other values, including the null
        // returned for an absent parent, are treated as having no fields.
        auto trouve = j_.is_object() ? j_.find(cle) : j_.end();
        if (trouve == j_.end()) {
            echouer(fmt::format("champ « {} » absent", cle));
            return NUL;
        }
        return *trouve;
    }
    Octets hex(std::string_view cle) { return hex_de(champ(cle), cle); }
    Octets hex_de(const json& valeur, std::string_view quoi) {
        if (!valeur.is_string()) {
            echouer(fmt::format("« {} » n'est pas un texte", quoi));
            return {};
        }
        return valeur_de(octets::depuis_hex(valeur.get<std::string>()), quoi);
    }
    std::uint64_t entier(std::string_view cle) { return entier_de(champ(cle), cle); }
    std::uint64_t entier_de(const json& valeur, std::string_view quoi) {
        // A negative number, a fraction or a number written as text is refused and read as 0.
        if (!valeur.is_number_unsigned()) {
            echouer(fmt::format("« {} » n'est pas un entier positif", quoi));
            return 0;
        }
        return valeur.get<std::uint64_t>();
    }
    std::string texte(std::string_view cle) {
        const json& valeur = champ(cle);
        if (valeur.is_string()) return valeur.get<std::string>();
        echouer(fmt::format("« {} » n'est pas un texte", cle));
        return {};
    }

    // Unwraps a result or records its error under the name `quoi`. The fallback is T{}, so T must
    // be default constructible, and callers must stop before using a value where an empty one
    // would do harm.
    template <class T>
    T valeur_de(Resultat<T> r, std::string_view quoi) {
        if (r) return std::move(r).valeur();
        echouer(fmt::format("{} : {}", quoi, r.erreur()));
        return T{};
    }
    void exiger(Resultat<void> r, std::string_view quoi) {
        if (!r) echouer(fmt::format("{} : {}", quoi, r.erreur()));
    }
    void exiger(bool condition, std::string_view quoi) {
        if (!condition) echouer(std::string(quoi));
    }
    void comparer(std::string_view quoi, Vue calcule, Vue attendu) {
        // Skipped after a failure, because the operands may then be the empty values returned in
        // place of real ones.
        if (!echec() && !std::ranges::equal(calcule, attendu))
            echouer(fmt::format("{} différent : {} au lieu de {}", quoi, octets::hex(calcule),
                                octets::hex(attendu)));
    }
    // The expected value is read before comparer looks at the outcome, so a missing or malformed
    // field is reported as such and not as a difference.
    void comparer_hex(std::string_view cle, Vue calcule) { comparer(cle, calcule, hex(cle)); }
    // Both numbers must have the same type for T to be deduced, which is why callers widen 32-bit
    // results to 64 bits.
    template <class T>
    void comparer_nombre(std::string_view quoi, T calcule, T attendu) {
        if (!echec() && calcule != attendu)
            echouer(fmt::format("{} différent : {} au lieu de {}", quoi, calcule, attendu));
    }

    template <class T>
    T decoder(Vue donnees, std::string_view quoi) {
        return valeur_de(codec::decoder<T>(donnees), quoi);
    }
    // Decodes a message and extracts the body of the format asked for. A decoding error is already
    // recorded by then, so the format message matters only for a message that decoded properly.
    template <auto Format>
    auto message(std::string_view cle) {
        MLSMessage m = decoder<MLSMessage>(hex(cle), cle);
        auto* corps = m.wire_format.template si<Format>();
        using Corps = std::remove_pointer_t<decltype(corps)>;
        if (corps == nullptr) {
            echouer(fmt::format("« {} » n'a pas le format attendu", cle));
            return Corps{};
        }
        // The pointer leads into the local message, so the body is moved out before that message
        // is destroyed.
        return std::move(*corps);
    }

private:
    const json& j_;
    std::optional<std::string> raison_;
};

// The fields not set here, such as the extensions, keep their default values.
GroupContext contexte_de(Cas& cas, std::uint64_t epoch) {
    GroupContext contexte;
    contexte.group_id = cas.hex("group_id");
    contexte.epoch = epoch;
    contexte.tree_hash = cas.hex("tree_hash");
    contexte.confirmed_transcript_hash = cas.hex("confirmed_transcript_hash");
    return contexte;
}

// ---- tree-math --------------------------------------------------------------------------------

void arbre_math(Cas& cas) {
    auto feuilles = static_cast<std::uint32_t>(cas.entier("n_leaves"));
    cas.comparer_nombre("n_nodes", std::uint64_t{arbre::largeur(feuilles)}, cas.entier("n_nodes"));
    cas.comparer_nombre("root", std::uint64_t{arbre::racine(feuilles)}, cas.entier("root"));
    using Fonction = std::function<std::optional<std::uint32_t>(std::uint32_t)>;
    // parent and sibling depend on the size of the tree, so lambdas bind the leaf count; left and
    // right depend on the node number alone.
    const std::pair<std::string_view, Fonction> fonctions[] = {
        {"left", arbre::gauche},
        {"right", arbre::droite},
        {"parent", [&](std::uint32_t x) { return arbre::parent(x, feuilles); }},
        {"sibling", [&](std::uint32_t x) { return arbre::frere(x, feuilles); }},
    };
    for (const auto& [nom, fonction] : fonctions) {
        const json& attendus = cas.champ(nom);
        // The expected list must have one entry per node before its length is used as the loop
        // bound.
        if (!attendus.is_array() || attendus.size() != arbre::largeur(feuilles)) {
            cas.echouer(fmt::format("« {} » n'a pas une valeur par nœud", nom));
            return;
        }
        for (std::uint32_t x = 0; x < attendus.size(); ++x) {
            std::optional<std::uint32_t> calcule = fonction(x);
            std::optional<std::uint64_t> attendu;
            // Null in the file means the node has no such relative and must match an empty result.
            // With two leaves the nodes are 0, 1, 2 and the root is 1: "left" is null, 0, null and
            // "parent" is 1, null, 1.
            if (!attendus[x].is_null()) attendu = cas.entier_de(attendus[x], nom);
            if (calcule != attendu) cas.echouer(fmt::format("{}({}) différent", nom, x));
        }
    }
}

// ---- deserialization --------------------------------------------------------------------------

void deserialisation(Cas& cas) {
    Octets entete = cas.hex("vlbytes_header");
    std::uint64_t longueur = cas.entier("length");
    codec::Lecteur lecteur(entete);
    std::uint64_t lu = lecteur.longueur();
    // The header must be readable and fully consumed; a byte left over means the length was read
    // with the wrong width.
    cas.exiger(!lecteur.echec() && lecteur.fin(), "en-tête illisible");
    cas.comparer_nombre("longueur", lu, longueur);
    Octets ecrit;
    // Writing the length again checks the encoder as well as the reader. A length of 64, for
    // instance, no longer fits the one-byte form and has to come out as the two bytes 4040.
    codec::Ecrivain(ecrit).longueur(longueur);
    cas.comparer("en-tête réécrit", ecrit, entete);
}

// ---- crypto-basics ----------------------------------------------------------------------------

void crypto_base(Cas& cas) {
    {
        // Each block works on its own sub-object and ends the whole check on failure. If the
        // sub-object is missing, `cas` has already recorded that, and the prefixed message from
        // the block is dropped.
        Cas c(cas.champ("ref_hash"));
        c.comparer_hex("out", etiquettes::hacher_reference(c.texte("label"), c.hex("value")));
        if (c.echec()) return cas.echouer("ref_hash : " + c.raison());
    }
    {
        Cas c(cas.champ("expand_with_label"));
        Secret sortie = etiquettes::etendre(c.hex("secret"), c.texte("label"), c.hex("context"),
                                            c.entier("length"));
        c.comparer_hex("out", sortie);
        if (c.echec()) return cas.echouer("expand_with_label : " + c.raison());
    }
    {
        Cas c(cas.champ("derive_secret"));
        c.comparer_hex("out", etiquettes::deriver_secret(c.hex("secret"), c.texte("label")));
        if (c.echec()) return cas.echouer("derive_secret : " + c.raison());
    }
    {
        Cas c(cas.champ("derive_tree_secret"));
        Secret sortie = etiquettes::deriver_secret_arbre(
            c.hex("secret"), c.texte("label"), static_cast<std::uint32_t>(c.entier("generation")),
            c.entier("length"));
        c.comparer_hex("out", sortie);
        if (c.echec()) return cas.echouer("derive_tree_secret : " + c.raison());
    }
    {
        Cas c(cas.champ("sign_with_label"));
        Octets privee = c.hex("priv"), publique = c.hex("pub"), contenu = c.hex("content");
        Octets signature = c.hex("signature");
        std::string etiquette = c.texte("label");
        // Checks that the two halves of the key belong together first, so a bad pair is not
        // reported as a bad signature.
        c.comparer("clé publique", c.valeur_de(primitives::publique_signature(privee), "clé"),
                   publique);
        c.exiger(etiquettes::verifier(publique, etiquette, contenu, signature), "vérification");
        // Comparing a new signature byte for byte works only with a signature scheme that is
        // deterministic.
        c.comparer("signature",
                   c.valeur_de(etiquettes::signer(privee, etiquette, contenu), "signature"),
                   signature);
        if (c.echec()) return cas.echouer("sign_with_label : " + c.raison());
    }
    {
        Cas c(cas.champ("encrypt_with_label"));
        Octets privee = c.hex("priv"), publique = c.hex("pub"), contexte = c.hex("context");
        Octets clair = c.hex("plaintext");
        std::string etiquette = c.texte("label");
        HPKECiphertext chiffre{c.hex("kem_output"), c.hex("ciphertext")};
        // Stops before the decryption if an input was unreadable, so the reported reason is the
        // field and not a failed decryption.
        if (c.echec()) return cas.echouer("encrypt_with_label : " + c.raison());
        Secret dechiffre = c.valeur_de(etiquettes::dechiffrer(privee, etiquette, contexte, chiffre),
                                       "déchiffrement");
        c.comparer("clair", dechiffre, clair);
        // HPKE draws a fresh ephemeral key for each encryption, so a new ciphertext cannot be
        // compared with the one in the file. Opening it again and comparing the plaintext checks
        // the sealing side instead.
        HPKECiphertext nouveau =
            c.valeur_de(etiquettes::chiffrer(publique, etiquette, contexte, clair), "chiffrement");
        Secret retour = c.valeur_de(etiquettes::dechiffrer(privee, etiquette, contexte, nouveau),
                                    "aller-retour");
        c.comparer("clair après aller-retour", retour, clair);
        if (c.echec()) return cas.echouer("encrypt_with_label : " + c.raison());
    }
}

// ---- secret-tree ------------------------------------------------------------------------------

void arbre_secrets(Cas& cas) {
    {
        Cas c(cas.champ("sender_data"));
        Octets secret = c.hex("sender_data_secret"), chiffre = c.hex("ciphertext");
        c.comparer_hex("key", arbre_secrets::cle_sender_data(secret, chiffre));
        c.comparer_hex("nonce", arbre_secrets::nonce_sender_data(secret, chiffre));
        if (c.echec()) return cas.echouer("sender_data : " + c.raison());
    }
    const json& feuilles = cas.champ("leaves");
    if (!feuilles.is_array()) return cas.echouer("« leaves » n'est pas une liste");
    // The size of the secret tree is the number of entries in "leaves", and the position of an
    // entry is its leaf index.
    arbre_secrets::ArbreSecrets arbre(cas.hex("encryption_secret"),
                                      static_cast<std::uint32_t>(feuilles.size()));
    for (std::uint32_t feuille = 0; feuille < feuilles.size() && !cas.echec(); ++feuille) {
        // One tree serves the whole case, so each request meets the state left by the earlier ones
        // and the generations are asked for in the file's order.
        for (const json& generation : feuilles[feuille]) {
            Cas c(generation);
            auto g = static_cast<std::uint32_t>(c.entier("generation"));
            for (auto [ratchet, nom] :
                 {std::pair{arbre_secrets::Ratchet::handshake, "handshake"},
                  std::pair{arbre_secrets::Ratchet::application, "application"}}) {
                // The ratchet name doubles as the field prefix: "handshake" is compared with
                // "handshake_key" and "handshake_nonce".
                arbre_secrets::CleMessage cle =
                    c.valeur_de(arbre.cle_reception(feuille, ratchet, g), nom);
                c.comparer_hex(fmt::format("{}_key", nom), cle.cle);
                c.comparer_hex(fmt::format("{}_nonce", nom), cle.nonce);
            }
            if (c.echec()) return cas.echouer(fmt::format("feuille {} : {}", feuille, c.raison()));
        }
    }
}

// ---- key-schedule -----------------------------------------------------------------------------

void calendrier_cles(Cas& cas) {
    Octets group_id = cas.hex("group_id");
    // Starts as the initial init secret, then carries the chain: each epoch replaces it with the
    // init secret it derived.
    Secret init(cas.hex("initial_init_secret"));
    const json& epoques = cas.champ("epochs");
    if (!epoques.is_array()) return cas.echouer("« epochs » n'est pas une liste");
    for (std::uint64_t numero = 0; numero < epoques.size(); ++numero) {
        Cas c(epoques[numero]);
        GroupContext contexte;
        contexte.group_id = group_id;
        // The epoch number is the position in the list; it is not read from the case.
        contexte.epoch = numero;
        contexte.tree_hash = c.hex("tree_hash");
        contexte.confirmed_transcript_hash = c.hex("confirmed_transcript_hash");
        // The context feeds the derivation below, so it is compared first: an encoding error is
        // named here instead of appearing as a wrong secret.
        c.comparer_hex("group_context", codec::encoder(contexte));
        calendrier::SecretsEpoque s =
            calendrier::deriver_epoque(init, c.hex("commit_secret"), c.hex("psk_secret"), contexte);
        // The entries point into `s`, so `s` must stay intact until the comparisons are done.
        const std::pair<std::string_view, const Secret*> secrets[] = {
            {"joiner_secret", &s.joiner_secret},
            {"welcome_secret", &s.welcome_secret},
            {"init_secret", &s.init_secret},
            {"sender_data_secret", &s.sender_data_secret},
            {"encryption_secret", &s.encryption_secret},
            {"exporter_secret", &s.exporter_secret},
            {"epoch_authenticator", &s.epoch_authenticator},
            {"external_secret", &s.external_secret},
            {"confirmation_key", &s.confirmation_key},
            {"membership_key", &s.membership_key},
            {"resumption_psk", &s.resumption_psk},
        };
        for (const auto& [nom, secret] : secrets) c.comparer_hex(nom, *secret);
        c.comparer_hex("external_pub", calendrier::publique_externe(s.external_secret));
        Cas e(c.champ("exporter"));
        // The label is used as the text it is written in, hexadecimal digits included.
        Secret exporte = calendrier::exporter(s.exporter_secret, e.texte("label"), e.hex("context"),
                                              e.entier("length"));
        e.comparer_hex("secret", exporte);
        // Reasons travel up two levels: a wrong exported secret in epoch 1 is reported as "époque
        // 1 : exporter : secret différent" followed by the two values.
        if (e.echec()) c.echouer("exporter : " + e.raison());
        if (c.echec()) return cas.echouer(fmt::format("époque {} : {}", numero, c.raison()));
        // Moved last, once init_secret has been compared through the table above. After a mismatch
        // the function has already returned, so a wrong secret is not carried into the next epoch.
        init = std::move(s.init_secret);
    }
}

// ---- transcript-hashes ------------------------------------------------------------------------

void transcript(Cas& cas) {
    auto contenu = cas.decoder<AuthenticatedContent>(cas.hex("authenticated_content"),
                                                     "authenticated_content");
    // Decoding must have succeeded before the content is inspected, and the tag must be present
    // before it is dereferenced below.
    if (cas.echec()) return;
    if (!contenu.auth.confirmation_tag) return cas.echouer("le contenu n'est pas un commit");
    // The order follows the chain: the confirmed hash computed here feeds both the tag and the
    // interim hash, so an error in it is reported first, under its own name.
    Octets confirme =
        transcription::hash_confirme(cas.hex("interim_transcript_hash_before"), contenu);
    cas.comparer_hex("confirmed_transcript_hash_after", confirme);
    cas.comparer("confirmation_tag",
                 transcription::confirmation_tag(cas.hex("confirmation_key"), confirme),
                 *contenu.auth.confirmation_tag);
    // Uses the tag carried by the message, not the computed one, as a member receiving the commit
    // would.
    cas.comparer_hex("interim_transcript_hash_after",
                     transcription::hash_intermediaire(confirme, *contenu.auth.confirmation_tag));
}

// ---- psk_secret -------------------------------------------------------------------------------

void psk_secret(Cas& cas) {
    const json& liste = cas.champ("psks");
    if (!liste.is_array()) return cas.echouer("« psks » n'est pas une liste");
    std::vector<PreSharedKeyID> ids;
    std::vector<Octets> valeurs;
    for (const json& psk : liste) {
        Cas c(psk);
        // The cases give an identifier, a nonce and a value but no type, so each key is treated as
        // an external one.
        ids.push_back({TypePsk::de<PSKType::external>(c.hex("psk_id")), c.hex("psk_nonce")});
        valeurs.push_back(c.hex("psk"));
        if (c.echec()) return cas.echouer(c.raison());
    }
    std::vector<calendrier::Psk> psks;
    // A second loop is needed because the entries point into `ids`: taking the addresses while
    // that vector still grows would leave them dangling when it reallocates. An empty list goes
    // through as well and computes the secret for no keys.
    for (std::size_t i = 0; i < ids.size(); ++i) psks.push_back({&ids[i], valeurs[i]});
    cas.comparer_hex("psk_secret", calendrier::psk_secret(psks));
}

// ---- message-protection -----------------------------------------------------------------------

// The group of these cases has two members; the messages come from the second.
constexpr std::uint32_t FEUILLES_PROTECTION = 2;
constexpr std::uint32_t EXPEDITEUR_PROTECTION = 1;

void protection_messages(Cas& cas) {
    GroupContext contexte = contexte_de(cas, cas.entier("epoch"));
    Octets graine = cas.hex("signature_priv"), publique = cas.hex("signature_pub");
    Octets encryption_secret = cas.hex("encryption_secret");
    Octets sender_data_secret = cas.hex("sender_data_secret");
    Octets membership_key = cas.hex("membership_key");
    if (cas.echec()) return;
    // Gives the signature key for the member at the expected leaf and an error for another kind of
    // sender or another leaf. It holds `publique` by reference, so it must not outlive this
    // function.
    protection::CleSignatureDe cle_de = [&](const Sender& expediteur) -> Resultat<Octets> {
        const std::uint32_t* feuille = expediteur.si<SenderType::member>();
        if (feuille == nullptr || *feuille != EXPEDITEUR_PROTECTION)
            return erreur("expéditeur inconnu");
        return publique;
    };
    // Builds a new secret tree for each message opened. Message keys are used up as they are
    // taken, so a shared tree would make one opening depend on the ones before it.
    auto ouvrir_prive = [&](const PrivateMessage& message) {
        arbre_secrets::ArbreSecrets arbre(encryption_secret, FEUILLES_PROTECTION);
        protection::Epoque epoque{contexte, sender_data_secret, membership_key, arbre};
        return protection::deproteger_prive(message, epoque, cle_de);
    };

    struct Genre {
        std::string_view nom;
        ContentType type;
        bool en_clair;
    };
    // Application data has no clear form, because MLS allows it in encrypted messages only; its
    // public message checks are therefore skipped.
    for (Genre genre : {Genre{"proposal", ContentType::proposal, true},
                        Genre{"commit", ContentType::commit, true},
                        Genre{"application", ContentType::application, false}}) {
        Octets attendu = cas.hex(genre.nom);
        // The content each message must open to. The authenticated data stays empty and the body
        // is filled in below.
        FramedContent contenu{contexte.group_id, contexte.epoch,
                              Sender::de<SenderType::member>(EXPEDITEUR_PROTECTION), {}, {}};
        switch (genre.type) {
            case ContentType::application:
                // Application data is compared as raw bytes, while proposals and commits are
                // decoded first because the content holds them as structures.
                contenu.content_type = Contenu::de<ContentType::application>(attendu);
                break;
            case ContentType::proposal:
                contenu.content_type =
                    Contenu::de<ContentType::proposal>(cas.decoder<Proposal>(attendu, genre.nom));
                break;
            case ContentType::commit:
                contenu.content_type =
                    Contenu::de<ContentType::commit>(cas.decoder<Commit>(attendu, genre.nom));
                break;
        }
        if (cas.echec()) return;
        // Compares the framed content alone; the signature and the confirmation tag are not part
        // of the comparison. `contenu` is captured by reference and must be complete before the
        // first call.
        auto verifier_contenu = [&](std::string_view quoi, Resultat<AuthenticatedContent> lu) {
            AuthenticatedContent c = cas.valeur_de(std::move(lu), quoi);
            if (!cas.echec() && !(c.content == contenu))
                cas.echouer(fmt::format("{} : contenu différent", quoi));
        };

        if (genre.en_clair) {
            std::string cle = fmt::format("{}_pub", genre.nom);
            PublicMessage message = cas.message<WireFormat::public_message>(cle);
            if (cas.echec()) return;
            verifier_contenu(
                cle, protection::deproteger_public(message, contexte, membership_key, cle_de));
        }
        std::string cle = fmt::format("{}_priv", genre.nom);
        PrivateMessage message = cas.message<WireFormat::private_message>(cle);
        if (cas.echec()) return;
        verifier_contenu(cle, ouvrir_prive(message));

        // Our own protection of the same content must open the same way.
        std::optional<Octets> confirmation;
        // A commit has to carry a tag to be encoded. These cases have no confirmation key to
        // compute one with, so random bytes of the right length are used, and the opening steps
        // here do not compare them.
        if (genre.type == ContentType::commit) confirmation = primitives::aleatoire(primitives::NH);
        if (genre.en_clair) {
            // The wire format is covered by the signature, so the content is signed here for the
            // public form and again below for the private one.
            auto signe =
                cas.valeur_de(protection::signer_contenu(WireFormat::public_message, contenu,
                                                         contexte, graine, confirmation),
                              "signature");
            auto publie =
                cas.valeur_de(protection::proteger_public(signe, contexte, membership_key),
                              "protection en clair");
            if (cas.echec()) return;
            verifier_contenu(
                "aller-retour en clair",
                protection::deproteger_public(publie, contexte, membership_key, cle_de));
        }
        auto signe = cas.valeur_de(protection::signer_contenu(WireFormat::private_message, contenu,
                                                              contexte, graine, confirmation),
                                   "signature");
        if (cas.echec()) return;
        // The sender's tree is separate from the one ouvrir_prive builds. Both start from the same
        // encryption secret, so the receiver can derive the key the sender used.
        arbre_secrets::ArbreSecrets arbre(encryption_secret, FEUILLES_PROTECTION);
        protection::Epoque epoque{contexte, sender_data_secret, membership_key, arbre};
        auto chiffre = cas.valeur_de(protection::proteger_prive(signe, epoque), "chiffrement");
        if (cas.echec()) return;
        verifier_contenu("aller-retour chiffré", ouvrir_prive(chiffre));
    }
}

// ---- messages ---------------------------------------------------------------------------------

void messages(Cas& cas, const json& j) {
    for (const auto& [cle, valeur] : j.items()) {
        Octets octets = cas.hex(cle);
        // The field name selects the structure, so a name the table does not know is reported as
        // an error and not skipped.
        cas.comparer(fmt::format("{} réencodé", cle), cas.valeur_de(reencoder(cle, octets), cle),
                     octets);
    }
}

// ---- welcome ----------------------------------------------------------------------------------

void bienvenue(Cas& cas) {
    KeyPackage key_package = cas.message<WireFormat::key_package>("key_package");
    Welcome welcome = cas.message<WireFormat::welcome>("welcome");
    Octets init_privee = cas.hex("init_priv");
    if (cas.echec()) return;
    // Ties the private key to the key package first; otherwise a mismatched pair would only show
    // as secrets that cannot be decrypted.
    cas.comparer("clé d'initialisation",
                 cas.valeur_de(primitives::publique_dh(init_privee), "init_priv"),
                 key_package.init_key);
    GroupSecrets secrets =
        cas.valeur_de(bienvenue::dechiffrer_secrets(welcome, key_package, init_privee), "secrets");
    if (cas.echec()) return;
    // The steps below use a fixed PSK secret and look up no pre-shared key, so a Welcome that
    // names some cannot be processed here.
    if (!secrets.psks.empty()) return cas.echouer("Welcome avec clés pré-partagées");
    Secret psk = Secret::zeros(primitives::NH);
    // The group info is encrypted under a key derived from the joiner secret, so the group secrets
    // have to be opened before it.
    GroupInfo info = cas.valeur_de(
        bienvenue::dechiffrer_group_info(welcome, secrets.joiner_secret, psk), "group info");
    if (cas.echec()) return;
    cas.exiger(bienvenue::verifier_signature(info, cas.hex("signer_pub")), "signature");
    // The value returned on success is not needed here; the call is made to record a failure.
    cas.valeur_de(bienvenue::verifier_confirmation(info, secrets.joiner_secret, psk),
                  "confirmation");
}

// ---- Dispatch ---------------------------------------------------------------------------------

enum class Genre {
    inconnu,
    arbre_math,
    deserialisation,
    crypto_base,
    arbre_secrets,
    calendrier,
    transcript,
    psk_secret,
    protection,
    messages,
    bienvenue,
    operations_arbre,
    validation_arbre,
    treekem,
    client_passif,
};

// Guesses the kind of case from the presence of fields, without looking at their values. The first
// match wins, so the order is part of the rule: a case with "welcome", "init_priv" and
// "initial_epoch_authenticator" goes to client_passif, not to bienvenue. A new kind needs fields
// that none of the earlier tests accept.
Genre genre_de(const json& cas) {
    if (!cas.is_object()) return Genre::inconnu;
    auto a = [&](const char* cle) { return cas.contains(cle); };
    if (a("tree_before") && a("proposal")) return Genre::operations_arbre;
    if (a("tree") && a("resolutions")) return Genre::validation_arbre;
    if (a("update_paths") && a("leaves_private")) return Genre::treekem;
    if (a("initial_epoch_authenticator")) return Genre::client_passif;
    if (a("n_leaves") && a("root")) return Genre::arbre_math;
    if (a("vlbytes_header")) return Genre::deserialisation;
    if (a("ref_hash")) return Genre::crypto_base;
    if (a("sender_data") && a("leaves")) return Genre::arbre_secrets;
    if (a("initial_init_secret")) return Genre::calendrier;
    if (a("interim_transcript_hash_before")) return Genre::transcript;
    if (a("psks")) return Genre::psk_secret;
    if (a("application_priv")) return Genre::protection;
    if (a("mls_welcome")) return Genre::messages;
    if (a("welcome") && a("init_priv")) return Genre::bienvenue;
    return Genre::inconnu;
}

}  // namespace

// Built once from the re-encoder table, so the two lists cannot drift apart. The names come in the
// sorted order of the map.
const std::vector<std::string_view>& noms_structures() {
    static const std::vector<std::string_view> NOMS = [] {
        std::vector<std::string_view> noms;
        for (const auto& [nom, reencodeur] : structures_messages()) noms.push_back(nom);
        return noms;
    }();
    return NOMS;
}

// An unknown name is an ordinary error, not an exception, so a caller can pass names read from a
// file.
Resultat<Octets> reencoder(std::string_view nom, Vue octets) {
    auto trouve = structures_messages().find(nom);
    if (trouve == structures_messages().end())
        return erreur(fmt::format("structure inconnue « {} »", nom));
    return trouve->second(octets);
}

Bilan verifier(const json& fichier) {
    Bilan bilan;
    // A file of the wrong shape counts as one failure with a note, so it cannot pass for an empty
    // list with nothing wrong.
    if (!fichier.is_array()) {
        bilan.echoues = 1;
        bilan.notes.push_back("le fichier n'est pas une liste de cas");
        return bilan;
    }
    int autres_suites = 0;
    for (std::size_t i = 0; i < fichier.size(); ++i) {
        const json& j = fichier[i];
        Genre genre = genre_de(j);
        // A case without "cipher_suite", such as one on tree arithmetic, is still run. The
        // presence test must come before the subscript, because reading a missing key of a
        // constant JSON object is undefined.
        if (j.is_object() && j.contains("cipher_suite") && j["cipher_suite"] != SUITE) {
            ++bilan.ignores;
            ++autres_suites;
            continue;
        }
        // A new Cas per entry, so one failure does not affect the following cases.
        Cas cas(j);
        switch (genre) {
            case Genre::arbre_math: arbre_math(cas); break;
            case Genre::deserialisation: deserialisation(cas); break;
            case Genre::crypto_base: crypto_base(cas); break;
            case Genre::arbre_secrets: arbre_secrets(cas); break;
            case Genre::calendrier: calendrier_cles(cas); break;
            case Genre::transcript: transcript(cas); break;
            case Genre::psk_secret: psk_secret(cas); break;
            case Genre::protection: protection_messages(cas); break;
            case Genre::messages: messages(cas, j); break;
            case Genre::bienvenue: bienvenue(cas); break;
            // The modules called with `j` return a result instead of writing to the Cas; exiger
            // turns their error into the reason of this case, under the name given.
            case Genre::operations_arbre: cas.exiger(vecteurs_arbre::operations(j), "arbre"); break;
            case Genre::validation_arbre: cas.exiger(vecteurs_arbre::validation(j), "arbre"); break;
            case Genre::treekem: cas.exiger(vecteurs_arbre::treekem(j), "TreeKEM"); break;
            case Genre::client_passif:
                cas.exiger(vecteurs_passifs::client_passif(j), "client passif");
                break;
            // A case nothing recognises fails, so a misspelt or new kind of file is noticed
            // instead of being passed over.
            case Genre::inconnu: cas.echouer("cas d'un genre inconnu"); break;
        }
        if (cas.echec()) {
            ++bilan.echoues;
            // The number in the note is the zero-based position in the file, and skipped cases
            // count towards it.
            bilan.notes.push_back(fmt::format("cas {} : {}", i, cas.raison()));
        } else {
            ++bilan.reussis;
        }
    }
    // Skipped cases share a single note. For three cases with suites 1, 2 and 3 where the first
    // passes, this adds one success, two ignored and the note "2 cas d'autres suites ignorés".
    if (autres_suites != 0)
        bilan.notes.push_back(fmt::format("{} cas d'autres suites ignorés", autres_suites));
    return bilan;
}

}  // namespace quorlin::mls::vecteurs
