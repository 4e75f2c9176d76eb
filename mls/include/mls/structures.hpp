#pragma once
// The wire structures of MLS (RFC 9420), each declared once: its RFC definition as a comment, the
// struct, and its field list in wire order. Names are the RFC's own so that each field can be
// checked against its definition. Structures holding pointers are only written (signed or hashed
// forms that borrow the structure they cover).

#include <array>
#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include "mls/codec.hpp"
#include "mls/octets.hpp"

namespace quorlin::mls::structures {

using codec::Cas;
using codec::Choix;
using codec::Vide;

// ---- Types and their registries ---------------------------------------------------------------

// enum { reserved(0), mls10(1), (65535) } ProtocolVersion;
enum class ProtocolVersion : std::uint16_t { reserved = 0, mls10 = 1 };

// uint16 CipherSuite;
enum class CipherSuite : std::uint16_t {
    mls_128_dhkemx25519_aes128gcm_sha256_ed25519 = 0x0001,
};

// uint16 ExtensionType;
enum class ExtensionType : std::uint16_t {
    application_id = 0x0001,
    ratchet_tree = 0x0002,
    required_capabilities = 0x0003,
    external_pub = 0x0004,
    external_senders = 0x0005,
    last_resort = 0x000a,
};

// uint16 ProposalType;
enum class ProposalType : std::uint16_t {
    add = 0x0001,
    update = 0x0002,
    remove = 0x0003,
    psk = 0x0004,
    reinit = 0x0005,
    external_init = 0x0006,
    group_context_extensions = 0x0007,
};

// uint16 CredentialType;
enum class CredentialType : std::uint16_t { basic = 0x0001, x509 = 0x0002 };

// enum { reserved(0), mls_public_message(1), mls_private_message(2), mls_welcome(3),
//        mls_group_info(4), mls_key_package(5), (65535) } WireFormat;
enum class WireFormat : std::uint16_t {
    public_message = 1,
    private_message = 2,
    welcome = 3,
    group_info = 4,
    key_package = 5,
};
constexpr std::array<WireFormat, 5> valeurs_admises(const WireFormat*) {
    return {WireFormat::public_message, WireFormat::private_message, WireFormat::welcome,
            WireFormat::group_info, WireFormat::key_package};
}

// enum { reserved(0), application(1), proposal(2), commit(3), (255) } ContentType;
enum class ContentType : std::uint8_t { application = 1, proposal = 2, commit = 3 };
constexpr std::array<ContentType, 3> valeurs_admises(const ContentType*) {
    return {ContentType::application, ContentType::proposal, ContentType::commit};
}

// enum { reserved(0), member(1), external(2), new_member_proposal(3), new_member_commit(4),
//        (255) } SenderType;
enum class SenderType : std::uint8_t {
    member = 1,
    external = 2,
    new_member_proposal = 3,
    new_member_commit = 4,
};

// enum { reserved(0), leaf(1), parent(2), (255) } NodeType;
enum class NodeType : std::uint8_t { leaf = 1, parent = 2 };

// enum { reserved(0), key_package(1), update(2), commit(3), (255) } LeafNodeSource;
enum class LeafNodeSource : std::uint8_t { key_package = 1, update = 2, commit = 3 };

// enum { reserved(0), external(1), resumption(2), (255) } PSKType;
enum class PSKType : std::uint8_t { external = 1, resumption = 2 };

// enum { reserved(0), application(1), reinit(2), branch(3), (255) } ResumptionPSKUsage;
enum class ResumptionPSKUsage : std::uint8_t { application = 1, reinit = 2, branch = 3 };
constexpr std::array<ResumptionPSKUsage, 3> valeurs_admises(const ResumptionPSKUsage*) {
    return {ResumptionPSKUsage::application, ResumptionPSKUsage::reinit,
            ResumptionPSKUsage::branch};
}

// enum { reserved(0), proposal(1), reference(2), (255) } ProposalOrRefType;
enum class ProposalOrRefType : std::uint8_t { proposal = 1, reference = 2 };

// ---- Extensions, credentials, capabilities ----------------------------------------------------

// struct { ExtensionType extension_type; opaque extension_data<V>; } Extension;
struct Extension {
    ExtensionType extension_type{};
    Octets extension_data;
    bool operator==(const Extension&) const = default;
};
inline constexpr auto champs(const Extension*) {
    return std::tuple{&Extension::extension_type, &Extension::extension_data};
}

// struct { opaque cert_data<V>; } Certificate;
struct Certificate {
    Octets cert_data;
    bool operator==(const Certificate&) const = default;
};
inline constexpr auto champs(const Certificate*) { return std::tuple{&Certificate::cert_data}; }

// struct {
//     CredentialType credential_type;
//     select (Credential.credential_type) {
//         case basic: opaque identity<V>;
//         case x509:  Certificate certificates<V>;
//     };
// } Credential;
using Credential =
    Choix<Cas<CredentialType::basic, Octets>, Cas<CredentialType::x509, std::vector<Certificate>>>;

// struct {
//     ProtocolVersion versions<V>; CipherSuite cipher_suites<V>; ExtensionType extensions<V>;
//     ProposalType proposals<V>; CredentialType credentials<V>;
// } Capabilities;
struct Capabilities {
    std::vector<ProtocolVersion> versions;
    std::vector<CipherSuite> cipher_suites;
    std::vector<ExtensionType> extensions;
    std::vector<ProposalType> proposals;
    std::vector<CredentialType> credentials;
    bool operator==(const Capabilities&) const = default;
};
inline constexpr auto champs(const Capabilities*) {
    return std::tuple{&Capabilities::versions, &Capabilities::cipher_suites,
                      &Capabilities::extensions, &Capabilities::proposals,
                      &Capabilities::credentials};
}

// struct { uint64 not_before; uint64 not_after; } Lifetime;
struct Lifetime {
    std::uint64_t not_before = 0;
    std::uint64_t not_after = 0;
    bool operator==(const Lifetime&) const = default;
};
inline constexpr auto champs(const Lifetime*) {
    return std::tuple{&Lifetime::not_before, &Lifetime::not_after};
}

// struct { ExtensionType extension_types<V>; ProposalType proposal_types<V>;
//          CredentialType credential_types<V>; } RequiredCapabilities;
struct RequiredCapabilities {
    std::vector<ExtensionType> extension_types;
    std::vector<ProposalType> proposal_types;
    std::vector<CredentialType> credential_types;
    bool operator==(const RequiredCapabilities&) const = default;
};
inline constexpr auto champs(const RequiredCapabilities*) {
    return std::tuple{&RequiredCapabilities::extension_types, &RequiredCapabilities::proposal_types,
                      &RequiredCapabilities::credential_types};
}

// struct { SignaturePublicKey signature_key; Credential credential; } ExternalSender;
struct ExternalSender {
    Octets signature_key;
    Credential credential;
    bool operator==(const ExternalSender&) const = default;
};
inline constexpr auto champs(const ExternalSender*) {
    return std::tuple{&ExternalSender::signature_key, &ExternalSender::credential};
}

// struct { HPKEPublicKey external_pub; } ExternalPub;
struct ExternalPub {
    Octets external_pub;
    bool operator==(const ExternalPub&) const = default;
};
inline constexpr auto champs(const ExternalPub*) { return std::tuple{&ExternalPub::external_pub}; }

// ---- Ratchet tree nodes -----------------------------------------------------------------------

// struct {
//     HPKEPublicKey encryption_key; SignaturePublicKey signature_key;
//     Credential credential; Capabilities capabilities;
//     LeafNodeSource leaf_node_source;
//     select (LeafNode.leaf_node_source) {
//         case key_package: Lifetime lifetime;
//         case update:      struct{};
//         case commit:      opaque parent_hash<V>;
//     };
//     Extension extensions<V>;
//     /* SignWithLabel(., "LeafNodeTBS", LeafNodeTBS) */
//     opaque signature<V>;
// } LeafNode;
using SourceFeuille = Choix<Cas<LeafNodeSource::key_package, Lifetime>,
                            Cas<LeafNodeSource::update, Vide>, Cas<LeafNodeSource::commit, Octets>>;
struct LeafNode {
    Octets encryption_key;
    Octets signature_key;
    Credential credential;
    Capabilities capabilities;
    SourceFeuille leaf_node_source;
    std::vector<Extension> extensions;
    Octets signature;
    bool operator==(const LeafNode&) const = default;
};
inline constexpr auto champs(const LeafNode*) {
    return std::tuple{&LeafNode::encryption_key, &LeafNode::signature_key,    &LeafNode::credential,
                      &LeafNode::capabilities,   &LeafNode::leaf_node_source, &LeafNode::extensions,
                      &LeafNode::signature};
}

// struct {
//     [LeafNode fields but the signature]
//     select (LeafNodeTBS.leaf_node_source) {
//         case key_package: struct{};
//         case update:      opaque group_id<V>; uint32 leaf_index;
//         case commit:      opaque group_id<V>; uint32 leaf_index;
//     };
// } LeafNodeTBS;
struct LeafNodeTBS {
    const LeafNode* leaf_node = nullptr;
    const Octets* group_id = nullptr;
    std::optional<std::uint32_t> leaf_index;
};
inline constexpr auto champs(const LeafNodeTBS*) {
    constexpr auto dans_groupe = [](const LeafNodeTBS& t) {
        return t.leaf_node->leaf_node_source.type() != LeafNodeSource::key_package;
    };
    return std::tuple{codec::ASigner{&LeafNodeTBS::leaf_node},
                      codec::Si{&LeafNodeTBS::group_id, dans_groupe},
                      codec::Si{&LeafNodeTBS::leaf_index, dans_groupe}};
}

// struct {
//     HPKEPublicKey encryption_key; opaque parent_hash<V>; uint32 unmerged_leaves<V>;
// } ParentNode;
struct ParentNode {
    Octets encryption_key;
    Octets parent_hash;
    std::vector<std::uint32_t> unmerged_leaves;
    bool operator==(const ParentNode&) const = default;
};
inline constexpr auto champs(const ParentNode*) {
    return std::tuple{&ParentNode::encryption_key, &ParentNode::parent_hash,
                      &ParentNode::unmerged_leaves};
}

// struct {
//     NodeType node_type;
//     select (Node.node_type) {
//         case leaf: LeafNode leaf_node; case parent: ParentNode parent_node;
//     };
// } Node;
using Node = Choix<Cas<NodeType::leaf, LeafNode>, Cas<NodeType::parent, ParentNode>>;

// optional<Node> ratchet_tree<V>; (the ratchet_tree extension)
using RatchetTree = std::vector<std::optional<Node>>;

// struct { uint32 leaf_index; optional<LeafNode> leaf_node; } LeafNodeHashInput;
struct LeafNodeHashInput {
    std::uint32_t leaf_index = 0;
    std::optional<LeafNode> leaf_node;
    bool operator==(const LeafNodeHashInput&) const = default;
};
inline constexpr auto champs(const LeafNodeHashInput*) {
    return std::tuple{&LeafNodeHashInput::leaf_index, &LeafNodeHashInput::leaf_node};
}

// struct { optional<ParentNode> parent_node; opaque left_hash<V>; opaque right_hash<V>; }
//     ParentNodeHashInput;
struct ParentNodeHashInput {
    std::optional<ParentNode> parent_node;
    Octets left_hash;
    Octets right_hash;
    bool operator==(const ParentNodeHashInput&) const = default;
};
inline constexpr auto champs(const ParentNodeHashInput*) {
    return std::tuple{&ParentNodeHashInput::parent_node, &ParentNodeHashInput::left_hash,
                      &ParentNodeHashInput::right_hash};
}

// struct {
//     NodeType node_type;
//     select (TreeHashInput.node_type) {
//         case leaf: LeafNodeHashInput leaf_node; case parent: ParentNodeHashInput parent_node;
//     };
// } TreeHashInput;
using TreeHashInput =
    Choix<Cas<NodeType::leaf, LeafNodeHashInput>, Cas<NodeType::parent, ParentNodeHashInput>>;

// struct {
//     HPKEPublicKey encryption_key; opaque parent_hash<V>; opaque original_sibling_tree_hash<V>;
// } ParentHashInput;
struct ParentHashInput {
    Octets encryption_key;
    Octets parent_hash;
    Octets original_sibling_tree_hash;
    bool operator==(const ParentHashInput&) const = default;
};
inline constexpr auto champs(const ParentHashInput*) {
    return std::tuple{&ParentHashInput::encryption_key, &ParentHashInput::parent_hash,
                      &ParentHashInput::original_sibling_tree_hash};
}

// struct { opaque kem_output<V>; opaque ciphertext<V>; } HPKECiphertext;
struct HPKECiphertext {
    Octets kem_output;
    Octets ciphertext;
    bool operator==(const HPKECiphertext&) const = default;
};
inline constexpr auto champs(const HPKECiphertext*) {
    return std::tuple{&HPKECiphertext::kem_output, &HPKECiphertext::ciphertext};
}

// struct { HPKEPublicKey encryption_key; HPKECiphertext encrypted_path_secret<V>; } UpdatePathNode;
struct UpdatePathNode {
    Octets encryption_key;
    std::vector<HPKECiphertext> encrypted_path_secret;
    bool operator==(const UpdatePathNode&) const = default;
};
inline constexpr auto champs(const UpdatePathNode*) {
    return std::tuple{&UpdatePathNode::encryption_key, &UpdatePathNode::encrypted_path_secret};
}

// struct { LeafNode leaf_node; UpdatePathNode nodes<V>; } UpdatePath;
struct UpdatePath {
    LeafNode leaf_node;
    std::vector<UpdatePathNode> nodes;
    bool operator==(const UpdatePath&) const = default;
};
inline constexpr auto champs(const UpdatePath*) {
    return std::tuple{&UpdatePath::leaf_node, &UpdatePath::nodes};
}

// ---- Key packages -----------------------------------------------------------------------------

// struct {
//     ProtocolVersion version; CipherSuite cipher_suite; HPKEPublicKey init_key;
//     LeafNode leaf_node; Extension extensions<V>;
//     /* SignWithLabel(., "KeyPackageTBS", KeyPackageTBS) */
//     opaque signature<V>;
// } KeyPackage;
struct KeyPackage {
    ProtocolVersion version{};
    CipherSuite cipher_suite{};
    Octets init_key;
    LeafNode leaf_node;
    std::vector<Extension> extensions;
    Octets signature;
    bool operator==(const KeyPackage&) const = default;
};
inline constexpr auto champs(const KeyPackage*) {
    return std::tuple{&KeyPackage::version,   &KeyPackage::cipher_suite, &KeyPackage::init_key,
                      &KeyPackage::leaf_node, &KeyPackage::extensions,   &KeyPackage::signature};
}

// ---- Pre-shared keys --------------------------------------------------------------------------

// resumption case of PreSharedKeyID:
//     ResumptionPSKUsage usage; opaque psk_group_id<V>; uint64 psk_epoch;
struct ResumptionPsk {
    ResumptionPSKUsage usage{};
    Octets psk_group_id;
    std::uint64_t psk_epoch = 0;
    bool operator==(const ResumptionPsk&) const = default;
};
inline constexpr auto champs(const ResumptionPsk*) {
    return std::tuple{&ResumptionPsk::usage, &ResumptionPsk::psk_group_id,
                      &ResumptionPsk::psk_epoch};
}

// struct {
//     PSKType psktype;
//     select (PreSharedKeyID.psktype) {
//         case external:   opaque psk_id<V>;
//         case resumption: ResumptionPSKUsage usage; opaque psk_group_id<V>; uint64 psk_epoch;
//     };
//     opaque psk_nonce<V>;
// } PreSharedKeyID;
using TypePsk = Choix<Cas<PSKType::external, Octets>, Cas<PSKType::resumption, ResumptionPsk>>;
struct PreSharedKeyID {
    TypePsk psktype;
    Octets psk_nonce;
    bool operator==(const PreSharedKeyID&) const = default;
};
inline constexpr auto champs(const PreSharedKeyID*) {
    return std::tuple{&PreSharedKeyID::psktype, &PreSharedKeyID::psk_nonce};
}

// struct { PreSharedKeyID id; uint16 index; uint16 count; } PSKLabel;
struct PSKLabel {
    const PreSharedKeyID* id = nullptr;
    std::uint16_t index = 0;
    std::uint16_t count = 0;
};
inline constexpr auto champs(const PSKLabel*) {
    return std::tuple{&PSKLabel::id, &PSKLabel::index, &PSKLabel::count};
}

// ---- Proposals and commits --------------------------------------------------------------------

// struct { KeyPackage key_package; } Add;
struct Add {
    KeyPackage key_package;
    bool operator==(const Add&) const = default;
};
inline constexpr auto champs(const Add*) { return std::tuple{&Add::key_package}; }

// struct { LeafNode leaf_node; } Update;
struct Update {
    LeafNode leaf_node;
    bool operator==(const Update&) const = default;
};
inline constexpr auto champs(const Update*) { return std::tuple{&Update::leaf_node}; }

// struct { uint32 removed; } Remove;
struct Remove {
    std::uint32_t removed = 0;
    bool operator==(const Remove&) const = default;
};
inline constexpr auto champs(const Remove*) { return std::tuple{&Remove::removed}; }

// struct { PreSharedKeyID psk; } PreSharedKey;
struct PreSharedKey {
    PreSharedKeyID psk;
    bool operator==(const PreSharedKey&) const = default;
};
inline constexpr auto champs(const PreSharedKey*) { return std::tuple{&PreSharedKey::psk}; }

// struct {
//     opaque group_id<V>; ProtocolVersion version; CipherSuite cipher_suite;
//     Extension extensions<V>;
// } ReInit;
struct ReInit {
    Octets group_id;
    ProtocolVersion version{};
    CipherSuite cipher_suite{};
    std::vector<Extension> extensions;
    bool operator==(const ReInit&) const = default;
};
inline constexpr auto champs(const ReInit*) {
    return std::tuple{&ReInit::group_id, &ReInit::version, &ReInit::cipher_suite,
                      &ReInit::extensions};
}

// struct { opaque kem_output<V>; } ExternalInit;
struct ExternalInit {
    Octets kem_output;
    bool operator==(const ExternalInit&) const = default;
};
inline constexpr auto champs(const ExternalInit*) { return std::tuple{&ExternalInit::kem_output}; }

// struct { Extension extensions<V>; } GroupContextExtensions;
struct GroupContextExtensions {
    std::vector<Extension> extensions;
    bool operator==(const GroupContextExtensions&) const = default;
};
inline constexpr auto champs(const GroupContextExtensions*) {
    return std::tuple{&GroupContextExtensions::extensions};
}

// struct {
//     ProposalType proposal_type;
//     select (Proposal.proposal_type) {
//         case add: Add; case update: Update; case remove: Remove; case psk: PreSharedKey;
//         case reinit: ReInit; case external_init: ExternalInit;
//         case group_context_extensions: GroupContextExtensions;
//     };
// } Proposal;
using Proposal =
    Choix<Cas<ProposalType::add, Add>, Cas<ProposalType::update, Update>,
          Cas<ProposalType::remove, Remove>, Cas<ProposalType::psk, PreSharedKey>,
          Cas<ProposalType::reinit, ReInit>, Cas<ProposalType::external_init, ExternalInit>,
          Cas<ProposalType::group_context_extensions, GroupContextExtensions>>;

// struct {
//     ProposalOrRefType type;
//     select (ProposalOrRef.type) {
//         case proposal: Proposal proposal; case reference: ProposalRef reference;
//     };
// } ProposalOrRef;
using ProposalOrRef =
    Choix<Cas<ProposalOrRefType::proposal, Proposal>, Cas<ProposalOrRefType::reference, Octets>>;

// struct { ProposalOrRef proposals<V>; optional<UpdatePath> path; } Commit;
struct Commit {
    std::vector<ProposalOrRef> proposals;
    std::optional<UpdatePath> path;
    bool operator==(const Commit&) const = default;
};
inline constexpr auto champs(const Commit*) {
    return std::tuple{&Commit::proposals, &Commit::path};
}

// ---- Framing ----------------------------------------------------------------------------------

// struct {
//     SenderType sender_type;
//     select (Sender.sender_type) {
//         case member: uint32 leaf_index; case external: uint32 sender_index;
//         case new_member_commit: case new_member_proposal: struct{};
//     };
// } Sender;
using Sender =
    Choix<Cas<SenderType::member, std::uint32_t>, Cas<SenderType::external, std::uint32_t>,
          Cas<SenderType::new_member_proposal, Vide>, Cas<SenderType::new_member_commit, Vide>>;

// ContentType content_type;
// select (content_type) {
//     case application: opaque application_data<V>; case proposal: Proposal proposal;
//     case commit: Commit commit;
// };
using Contenu = Choix<Cas<ContentType::application, Octets>, Cas<ContentType::proposal, Proposal>,
                      Cas<ContentType::commit, Commit>>;

// struct {
//     opaque group_id<V>; uint64 epoch; Sender sender; opaque authenticated_data<V>;
//     ContentType content_type; select (FramedContent.content_type) { ... };
// } FramedContent;
struct FramedContent {
    Octets group_id;
    std::uint64_t epoch = 0;
    Sender sender;
    Octets authenticated_data;
    Contenu content_type;
    bool operator==(const FramedContent&) const = default;
};
inline constexpr auto champs(const FramedContent*) {
    return std::tuple{&FramedContent::group_id, &FramedContent::epoch, &FramedContent::sender,
                      &FramedContent::authenticated_data, &FramedContent::content_type};
}

// struct {
//     /* SignWithLabel(., "FramedContentTBS", FramedContentTBS) */
//     opaque signature<V>;
//     select (FramedContent.content_type) {
//         case commit: MAC confirmation_tag;   /* opaque mac_value<V> */
//         case application: case proposal: struct{};
//     };
// } FramedContentAuthData;
// Read and written with the content type of the content it authenticates.
struct FramedContentAuthData {
    Octets signature;
    std::optional<Octets> confirmation_tag;
    bool operator==(const FramedContentAuthData&) const = default;
};
inline constexpr auto champs(const FramedContentAuthData*) {
    return std::tuple{&FramedContentAuthData::signature,
                      codec::Si{&FramedContentAuthData::confirmation_tag,
                                [](const FramedContentAuthData&, ContentType type) {
                                    return type == ContentType::commit;
                                }}};
}

// The content type that governs an authentication block.
inline ContentType type_de(const FramedContent& contenu) { return contenu.content_type.type(); }

// struct {
//     ProtocolVersion version = mls10; CipherSuite cipher_suite; opaque group_id<V>; uint64 epoch;
//     opaque tree_hash<V>; opaque confirmed_transcript_hash<V>; Extension extensions<V>;
// } GroupContext;
struct GroupContext {
    ProtocolVersion version = ProtocolVersion::mls10;
    CipherSuite cipher_suite = CipherSuite::mls_128_dhkemx25519_aes128gcm_sha256_ed25519;
    Octets group_id;
    std::uint64_t epoch = 0;
    Octets tree_hash;
    Octets confirmed_transcript_hash;
    std::vector<Extension> extensions;
    bool operator==(const GroupContext&) const = default;
};
inline constexpr auto champs(const GroupContext*) {
    return std::tuple{&GroupContext::version,   &GroupContext::cipher_suite,
                      &GroupContext::group_id,  &GroupContext::epoch,
                      &GroupContext::tree_hash, &GroupContext::confirmed_transcript_hash,
                      &GroupContext::extensions};
}

// struct {
//     ProtocolVersion version = mls10; WireFormat wire_format; FramedContent content;
//     select (FramedContentTBS.content.sender.sender_type) {
//         case member: case new_member_commit: GroupContext context;
//         case external: case new_member_proposal: struct{};
//     };
// } FramedContentTBS;
struct FramedContentTBS {
    ProtocolVersion version = ProtocolVersion::mls10;
    WireFormat wire_format{};
    const FramedContent* content = nullptr;
    const GroupContext* context = nullptr;
};
inline constexpr auto champs(const FramedContentTBS*) {
    return std::tuple{
        &FramedContentTBS::version, &FramedContentTBS::wire_format, &FramedContentTBS::content,
        codec::Si{&FramedContentTBS::context, [](const FramedContentTBS& t) {
                      SenderType type = t.content->sender.type();
                      return type == SenderType::member || type == SenderType::new_member_commit;
                  }}};
}

// struct { WireFormat wire_format; FramedContent content; FramedContentAuthData auth; }
// AuthenticatedContent;
struct AuthenticatedContent {
    WireFormat wire_format{};
    FramedContent content;
    FramedContentAuthData auth;
    bool operator==(const AuthenticatedContent&) const = default;
};
inline constexpr auto champs(const AuthenticatedContent*) {
    return std::tuple{&AuthenticatedContent::wire_format, &AuthenticatedContent::content,
                      codec::Lie{&AuthenticatedContent::auth,
                                 [](const AuthenticatedContent& a) { return type_de(a.content); }}};
}

// struct { FramedContentTBS content_tbs; FramedContentAuthData auth; } AuthenticatedContentTBM;
struct AuthenticatedContentTBM {
    const FramedContentTBS* content_tbs = nullptr;
    const FramedContentAuthData* auth = nullptr;
};
inline constexpr auto champs(const AuthenticatedContentTBM*) {
    return std::tuple{
        &AuthenticatedContentTBM::content_tbs,
        codec::Lie{&AuthenticatedContentTBM::auth, [](const AuthenticatedContentTBM& t) {
                       return type_de(*t.content_tbs->content);
                   }}};
}

// struct {
//     FramedContent content; FramedContentAuthData auth;
//     select (PublicMessage.content.sender.sender_type) {
//         case member: MAC membership_tag;
//         case external: case new_member_commit: case new_member_proposal: struct{};
//     };
// } PublicMessage;
struct PublicMessage {
    FramedContent content;
    FramedContentAuthData auth;
    std::optional<Octets> membership_tag;
    bool operator==(const PublicMessage&) const = default;
};
inline constexpr auto champs(const PublicMessage*) {
    return std::tuple{
        &PublicMessage::content,
        codec::Lie{&PublicMessage::auth, [](const PublicMessage& m) { return type_de(m.content); }},
        codec::Si{&PublicMessage::membership_tag, [](const PublicMessage& m) {
                      return m.content.sender.type() == SenderType::member;
                  }}};
}

// struct {
//     opaque group_id<V>; uint64 epoch; ContentType content_type; opaque authenticated_data<V>;
//     opaque encrypted_sender_data<V>; opaque ciphertext<V>;
// } PrivateMessage;
struct PrivateMessage {
    Octets group_id;
    std::uint64_t epoch = 0;
    ContentType content_type{};
    Octets authenticated_data;
    Octets encrypted_sender_data;
    Octets ciphertext;
    bool operator==(const PrivateMessage&) const = default;
};
inline constexpr auto champs(const PrivateMessage*) {
    return std::tuple{&PrivateMessage::group_id,
                      &PrivateMessage::epoch,
                      &PrivateMessage::content_type,
                      &PrivateMessage::authenticated_data,
                      &PrivateMessage::encrypted_sender_data,
                      &PrivateMessage::ciphertext};
}

// Trailing zero bytes that hide the real length of a message.
struct Bourrage {
    std::size_t taille = 0;
    bool operator==(const Bourrage&) const = default;
};

// struct {
//     select (PrivateMessage.content_type) {
//         case application: opaque application_data<V>; case proposal: Proposal proposal;
//         case commit: Commit commit;
//     };
//     FramedContentAuthData auth;
//     opaque padding[length_of_padding];
// } PrivateMessageContent;
// Read and written with the content type that the enclosing PrivateMessage carries in clear.
struct PrivateMessageContent {
    Contenu content;
    FramedContentAuthData auth;
    Bourrage padding;
    bool operator==(const PrivateMessageContent&) const = default;
};
inline constexpr auto champs(const PrivateMessageContent*) {
    return std::tuple{
        codec::CorpsSelon{&PrivateMessageContent::content,
                          [](const PrivateMessageContent&, ContentType type) { return type; }},
        codec::Lie{&PrivateMessageContent::auth,
                   [](const PrivateMessageContent&, ContentType type) { return type; }},
        &PrivateMessageContent::padding};
}

// struct { opaque group_id<V>; uint64 epoch; ContentType content_type;
//          opaque authenticated_data<V>; } PrivateContentAAD;
struct PrivateContentAAD {
    Vue group_id;
    std::uint64_t epoch = 0;
    ContentType content_type{};
    Vue authenticated_data;
};
inline constexpr auto champs(const PrivateContentAAD*) {
    return std::tuple{&PrivateContentAAD::group_id, &PrivateContentAAD::epoch,
                      &PrivateContentAAD::content_type, &PrivateContentAAD::authenticated_data};
}

// struct { uint32 leaf_index; uint32 generation; opaque reuse_guard[4]; } SenderData;
struct SenderData {
    std::uint32_t leaf_index = 0;
    std::uint32_t generation = 0;
    std::array<std::uint8_t, 4> reuse_guard{};
    bool operator==(const SenderData&) const = default;
};
inline constexpr auto champs(const SenderData*) {
    return std::tuple{&SenderData::leaf_index, &SenderData::generation, &SenderData::reuse_guard};
}

// struct { opaque group_id<V>; uint64 epoch; ContentType content_type; } SenderDataAAD;
struct SenderDataAAD {
    Vue group_id;
    std::uint64_t epoch = 0;
    ContentType content_type{};
};
inline constexpr auto champs(const SenderDataAAD*) {
    return std::tuple{&SenderDataAAD::group_id, &SenderDataAAD::epoch,
                      &SenderDataAAD::content_type};
}

// struct { WireFormat wire_format; FramedContent content; opaque signature<V>; }
// ConfirmedTranscriptHashInput;
struct ConfirmedTranscriptHashInput {
    WireFormat wire_format{};
    const FramedContent* content = nullptr;
    Vue signature;
};
inline constexpr auto champs(const ConfirmedTranscriptHashInput*) {
    return std::tuple{&ConfirmedTranscriptHashInput::wire_format,
                      &ConfirmedTranscriptHashInput::content,
                      &ConfirmedTranscriptHashInput::signature};
}

// struct { MAC confirmation_tag; } InterimTranscriptHashInput;
struct InterimTranscriptHashInput {
    Vue confirmation_tag;
};
inline constexpr auto champs(const InterimTranscriptHashInput*) {
    return std::tuple{&InterimTranscriptHashInput::confirmation_tag};
}

// ---- Joining: group info, group secrets, welcome ----------------------------------------------

// struct {
//     GroupContext group_context; Extension extensions<V>; MAC confirmation_tag; uint32 signer;
//     /* SignWithLabel(., "GroupInfoTBS", GroupInfoTBS) */
//     opaque signature<V>;
// } GroupInfo;
struct GroupInfo {
    GroupContext group_context;
    std::vector<Extension> extensions;
    Octets confirmation_tag;
    std::uint32_t signer = 0;
    Octets signature;
    bool operator==(const GroupInfo&) const = default;
};
inline constexpr auto champs(const GroupInfo*) {
    return std::tuple{&GroupInfo::group_context, &GroupInfo::extensions,
                      &GroupInfo::confirmation_tag, &GroupInfo::signer, &GroupInfo::signature};
}

// struct { opaque path_secret<V>; } PathSecret;
struct PathSecret {
    Secret path_secret;
    bool operator==(const PathSecret&) const = default;
};
inline constexpr auto champs(const PathSecret*) { return std::tuple{&PathSecret::path_secret}; }

// struct { opaque joiner_secret<V>; optional<PathSecret> path_secret; PreSharedKeyID psks<V>; }
// GroupSecrets;
struct GroupSecrets {
    Secret joiner_secret;
    std::optional<PathSecret> path_secret;
    std::vector<PreSharedKeyID> psks;
    bool operator==(const GroupSecrets&) const = default;
};
inline constexpr auto champs(const GroupSecrets*) {
    return std::tuple{&GroupSecrets::joiner_secret, &GroupSecrets::path_secret,
                      &GroupSecrets::psks};
}

// struct { KeyPackageRef new_member; HPKECiphertext encrypted_group_secrets; }
// EncryptedGroupSecrets;
struct EncryptedGroupSecrets {
    Octets new_member;
    HPKECiphertext encrypted_group_secrets;
    bool operator==(const EncryptedGroupSecrets&) const = default;
};
inline constexpr auto champs(const EncryptedGroupSecrets*) {
    return std::tuple{&EncryptedGroupSecrets::new_member,
                      &EncryptedGroupSecrets::encrypted_group_secrets};
}

// struct { CipherSuite cipher_suite; EncryptedGroupSecrets secrets<V>;
//          opaque encrypted_group_info<V>; } Welcome;
struct Welcome {
    CipherSuite cipher_suite{};
    std::vector<EncryptedGroupSecrets> secrets;
    Octets encrypted_group_info;
    bool operator==(const Welcome&) const = default;
};
inline constexpr auto champs(const Welcome*) {
    return std::tuple{&Welcome::cipher_suite, &Welcome::secrets, &Welcome::encrypted_group_info};
}

// ---- The message ------------------------------------------------------------------------------

// struct {
//     ProtocolVersion version = mls10;
//     WireFormat wire_format;
//     select (MLSMessage.wire_format) {
//         case mls_public_message: PublicMessage public_message;
//         case mls_private_message: PrivateMessage private_message;
//         case mls_welcome: Welcome welcome;
//         case mls_group_info: GroupInfo group_info;
//         case mls_key_package: KeyPackage key_package;
//     };
// } MLSMessage;
using FormatMessage =
    Choix<Cas<WireFormat::public_message, PublicMessage>,
          Cas<WireFormat::private_message, PrivateMessage>, Cas<WireFormat::welcome, Welcome>,
          Cas<WireFormat::group_info, GroupInfo>, Cas<WireFormat::key_package, KeyPackage>>;
struct MLSMessage {
    ProtocolVersion version = ProtocolVersion::mls10;
    FormatMessage wire_format;
    bool operator==(const MLSMessage&) const = default;
};
inline constexpr auto champs(const MLSMessage*) {
    return std::tuple{&MLSMessage::version, &MLSMessage::wire_format};
}

// ---- Labelled inputs of the cryptographic functions -------------------------------------------

// struct { uint16 length; opaque label<V>; opaque context<V>; } KDFLabel;
struct KDFLabel {
    std::uint16_t length = 0;
    Vue label;
    Vue context;
};
inline constexpr auto champs(const KDFLabel*) {
    return std::tuple{&KDFLabel::length, &KDFLabel::label, &KDFLabel::context};
}

// struct { opaque label<V>; opaque content<V>; } SignContent;
struct SignContent {
    Vue label;
    Vue content;
};
inline constexpr auto champs(const SignContent*) {
    return std::tuple{&SignContent::label, &SignContent::content};
}

// struct { opaque label<V>; opaque context<V>; } EncryptContext;
struct EncryptContext {
    Vue label;
    Vue context;
};
inline constexpr auto champs(const EncryptContext*) {
    return std::tuple{&EncryptContext::label, &EncryptContext::context};
}

// struct { opaque label<V>; opaque value<V>; } RefHashInput;
struct RefHashInput {
    Vue label;
    Vue value;
};
inline constexpr auto champs(const RefHashInput*) {
    return std::tuple{&RefHashInput::label, &RefHashInput::value};
}

}  // namespace quorlin::mls::structures

namespace quorlin::mls::codec {

// Padding: written as zero bytes; read as everything left, which must be zero, so that no
// hidden data rides along after the content.
template <>
struct Codec<structures::Bourrage> {
    static void ecrire(Ecrivain& e, const structures::Bourrage& b) { e.zeros(b.taille); }
    static void lire(Lecteur& l, structures::Bourrage& b) {
        Vue reste = l.prendre(l.reste());
        for (std::uint8_t o : reste)
            if (o != 0) l.echouer("bourrage non nul");
        b.taille = reste.size();
    }
};

}  // namespace quorlin::mls::codec
