// The ts-mls side of the MLS benchmark (bench/mls_groupe.cpp runs it and shows its figures beside
// ours in the same table). Prints one JSON line per measure: {"nom", "ns", "iterations"}, the mean
// time of one operation in nanoseconds.
//   node banc-ts-mls.mjs [taille…]     (group sizes, 8 64 256 when none is given)
// The groups are built as ours are: member 0 creates the group and adds every other member with
// one commit; the receiver of the measured messages is the last member.
import {
  acceptAll,
  createApplicationMessage,
  createCommit,
  createGroup,
  defaultCapabilities,
  defaultLifetime,
  emptyPskIndex,
  generateKeyPackage,
  getCiphersuiteFromName,
  getCiphersuiteImpl,
  joinGroup,
  processMessage,
} from "ts-mls";

const SUITE = "MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519";
// Each measure runs at least this long and this many times, whichever ends later.
const DUREE_MIN_NS = 500_000_000n;
const ITERATIONS_MIN = 5;

const suite = await getCiphersuiteImpl(getCiphersuiteFromName(SUITE));

async function paquet(nom) {
  const credential = { credentialType: "basic", identity: new TextEncoder().encode(nom) };
  return generateKeyPackage(credential, defaultCapabilities(), defaultLifetime, [], suite);
}

// States are immutable values: running an operation again on the same state measures the
// same step every time.
async function mesurer(nom, operation) {
  let iterations = 0;
  const debut = process.hrtime.bigint();
  let ecoule = 0n;
  while (iterations < ITERATIONS_MIN || ecoule < DUREE_MIN_NS) {
    await operation();
    iterations += 1;
    ecoule = process.hrtime.bigint() - debut;
  }
  process.stdout.write(`${JSON.stringify({ nom, ns: Number(ecoule) / iterations, iterations })}\n`);
}

async function groupe(taille) {
  const createur = await paquet("membre-0");
  let etat = await createGroup(new TextEncoder().encode(`banc-${taille}`), createur.publicPackage,
    createur.privatePackage, [], suite);
  const autres = [];
  for (let i = 1; i < taille; i++) autres.push(await paquet(`membre-${i}`));
  const ajout = await createCommit({ state: etat, cipherSuite: suite }, {
    extraProposals: autres.map((p) => ({ proposalType: "add", add: { keyPackage: p.publicPackage } })),
    ratchetTreeExtension: true,
  });
  etat = ajout.newState;
  const dernier = autres[autres.length - 1];
  const receveur = await joinGroup(ajout.welcome, dernier.publicPackage, dernier.privatePackage,
    emptyPskIndex, suite);
  return { etat, receveur };
}

const tailles = process.argv.length > 2 ? process.argv.slice(2).map(Number) : [8, 64, 256];
for (const taille of tailles) {
  const { etat, receveur } = await groupe(taille);
  const nouveau = await paquet("nouveau");
  // The Welcome carries the ratchet tree, as ours does.
  const options = {
    extraProposals: [{ proposalType: "add", add: { keyPackage: nouveau.publicPackage } }],
    ratchetTreeExtension: true,
  };
  await mesurer(`commit_ajout/${taille}`, () => createCommit({ state: etat, cipherSuite: suite }, options));
  const { commit } = await createCommit({ state: etat, cipherSuite: suite }, options);
  await mesurer(`traiter_commit/${taille}`, () =>
    processMessage(commit, receveur, emptyPskIndex, acceptAll, suite));
  if (taille === tailles[0]) {
    const texte = new Uint8Array(100).fill(0x61);
    await mesurer("proteger", () => createApplicationMessage(etat, texte, suite));
    const { privateMessage } = await createApplicationMessage(etat, texte, suite);
    const message = { version: "mls10", wireformat: "mls_private_message", privateMessage };
    await mesurer("deproteger", () => processMessage(message, receveur, emptyPskIndex, acceptAll, suite));
  }
}
