// Drives ts-mls, the independent MLS implementation, with the same verbs as mls-outil:
//   node pilote-ts-mls.mjs <dossier> <verbe> [arguments]
// One member's state lives in <dossier>; every input and output is a file of TLS-encoded bytes
// (MLSMessage framing). An error prints one line on stderr, exits with status 1 and leaves the
// folder as it was: the state is written only once the whole verb has succeeded.
import fs from "node:fs";
import path from "node:path";
import {
  acceptAll,
  createApplicationMessage,
  createCommit,
  createGroup,
  decodeGroupState,
  decodeMlsMessage,
  defaultCapabilities,
  defaultLifetime,
  emptyPskIndex,
  encodeGroupState,
  encodeMlsMessage,
  generateKeyPackage,
  getCiphersuiteFromName,
  getCiphersuiteImpl,
  joinGroup,
  mlsExporter,
  processMessage,
} from "ts-mls";
import { defaultClientConfig } from "ts-mls/clientConfig.js";
import { decodeKeyPackage, encodeKeyPackage, makeKeyPackageRef } from "ts-mls/keyPackage.js";

const SUITE = "MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519";
const FICHIER_ETAT = "etat.bin";
const DOSSIER_PAQUETS = "paquets";

class ErreurPilote extends Error {}

function hexa(octets) {
  return Buffer.from(octets).toString("hex");
}

function depuis_hexa(texte) {
  if (!/^([0-9a-fA-F]{2})*$/.test(texte)) throw new ErreurPilote(`hexadécimal invalide : ${texte}`);
  return new Uint8Array(Buffer.from(texte, "hex"));
}

function lire(fichier) {
  try {
    return new Uint8Array(fs.readFileSync(fichier));
  } catch (e) {
    throw new ErreurPilote(`lecture impossible : ${fichier}`);
  }
}

// Written beside its final name then renamed, so a crash never leaves half a file.
function ecrire(fichier, octets) {
  const provisoire = `${fichier}.provisoire`;
  fs.writeFileSync(provisoire, octets);
  fs.renameSync(provisoire, fichier);
}

function decoder_message(fichier, format_attendu) {
  const octets = lire(fichier);
  const resultat = decodeMlsMessage(octets, 0);
  if (resultat === undefined || resultat[1] !== octets.length)
    throw new ErreurPilote(`message MLS mal formé : ${fichier}`);
  const message = resultat[0];
  if (format_attendu !== undefined && message.wireformat !== format_attendu)
    throw new ErreurPilote(`${fichier} : ${message.wireformat} reçu, ${format_attendu} attendu`);
  return message;
}

function encoder_message(contenu) {
  return encodeMlsMessage({ version: "mls10", ...contenu });
}

// The folder's state: the group (absent before `creer` or `rejoindre`) and the key packages
// made and not used yet. Changes are kept in memory and written by `enregistrer`.
class Membre {
  constructor(dossier) {
    this.dossier = dossier;
    this.groupe = undefined;
    this.paquets_retires = [];
    this.paquets_nouveaux = [];
  }

  async charger(suite) {
    fs.mkdirSync(path.join(this.dossier, DOSSIER_PAQUETS), { recursive: true });
    const fichier = path.join(this.dossier, FICHIER_ETAT);
    if (fs.existsSync(fichier)) {
      const octets = lire(fichier);
      const resultat = decodeGroupState(octets, 0);
      if (resultat === undefined) throw new ErreurPilote(`état illisible : ${fichier}`);
      this.groupe = { ...resultat[0], clientConfig: defaultClientConfig };
    }
    this.suite = suite;
  }

  exiger_groupe() {
    if (this.groupe === undefined) throw new ErreurPilote("aucun groupe dans ce dossier");
    return this.groupe;
  }

  // Key packages are kept as two files named after their reference: the KeyPackage and the
  // three private keys, each as a length-free hex line.
  paquets() {
    const dossier = path.join(this.dossier, DOSSIER_PAQUETS);
    return fs
      .readdirSync(dossier)
      .filter((nom) => nom.endsWith(".kp"))
      .map((nom) => {
        const base = path.join(dossier, nom.slice(0, -3));
        const resultat = decodeKeyPackage(lire(`${base}.kp`), 0);
        if (resultat === undefined) throw new ErreurPilote(`paquet illisible : ${base}.kp`);
        const [initiale, hpke, signature] = fs.readFileSync(`${base}.prive`, "utf8").trim().split("\n");
        return {
          base,
          ref: nom.slice(0, -3),
          public: resultat[0],
          prive: {
            initPrivateKey: depuis_hexa(initiale),
            hpkePrivateKey: depuis_hexa(hpke),
            signaturePrivateKey: depuis_hexa(signature),
          },
        };
      });
  }

  enregistrer() {
    for (const { ref, kp, prive } of this.paquets_nouveaux) {
      const base = path.join(this.dossier, DOSSIER_PAQUETS, ref);
      ecrire(`${base}.prive`, [prive.initPrivateKey, prive.hpkePrivateKey, prive.signaturePrivateKey].map(hexa).join("\n") + "\n");
      ecrire(`${base}.kp`, kp);
    }
    if (this.groupe !== undefined) ecrire(path.join(this.dossier, FICHIER_ETAT), encodeGroupState(this.groupe));
    for (const base of this.paquets_retires) {
      fs.rmSync(`${base}.kp`, { force: true });
      fs.rmSync(`${base}.prive`, { force: true });
    }
  }
}

function nombre_feuille(texte) {
  if (!/^[0-9]+$/.test(texte)) throw new ErreurPilote(`index de feuille invalide : ${texte}`);
  return Number(texte);
}

function exiger(args, minimum, usage) {
  if (args.length < minimum) throw new ErreurPilote(`usage : ${usage}`);
}

const VERBES = {
  async "paquet-cles"(membre, args) {
    exiger(args, 2, "paquet-cles <identite> <sortie>");
    const [identite, sortie] = args;
    const credential = { credentialType: "basic", identity: new TextEncoder().encode(identite) };
    const { publicPackage, privatePackage } = await generateKeyPackage(
      credential, defaultCapabilities(), defaultLifetime, [], membre.suite);
    const ref = hexa(await makeKeyPackageRef(publicPackage, membre.suite.hash));
    membre.paquets_nouveaux.push({ ref, kp: encodeKeyPackage(publicPackage), prive: privatePackage });
    ecrire(sortie, encoder_message({ wireformat: "mls_key_package", keyPackage: publicPackage }));
  },

  async creer(membre, args) {
    exiger(args, 1, "creer <id-groupe-hex>");
    if (membre.groupe !== undefined) throw new ErreurPilote("ce dossier a déjà un groupe");
    const paquet = membre.paquets()[0];
    if (paquet === undefined) throw new ErreurPilote("aucun paquet de clés : faire paquet-cles d'abord");
    membre.groupe = await createGroup(depuis_hexa(args[0]), paquet.public, paquet.prive, [], membre.suite);
    membre.paquets_retires.push(paquet.base);
  },

  async ajouter(membre, args) {
    exiger(args, 3, "ajouter <sortie-commit> <sortie-welcome> <paquet>…");
    const [sortie_commit, sortie_welcome, ...fichiers] = args;
    const propositions = fichiers.map((fichier) => ({
      proposalType: "add",
      add: { keyPackage: decoder_message(fichier, "mls_key_package").keyPackage },
    }));
    const resultat = await createCommit(
      { state: membre.exiger_groupe(), cipherSuite: membre.suite },
      { extraProposals: propositions, ratchetTreeExtension: true });
    membre.groupe = resultat.newState;
    ecrire(sortie_commit, encodeMlsMessage(resultat.commit));
    ecrire(sortie_welcome, encoder_message({ wireformat: "mls_welcome", welcome: resultat.welcome }));
  },

  async retirer(membre, args) {
    exiger(args, 2, "retirer <sortie-commit> <index-feuille>…");
    const [sortie_commit, ...feuilles] = args;
    const propositions = feuilles.map((f) => ({ proposalType: "remove", remove: { removed: nombre_feuille(f) } }));
    const resultat = await createCommit(
      { state: membre.exiger_groupe(), cipherSuite: membre.suite }, { extraProposals: propositions });
    membre.groupe = resultat.newState;
    ecrire(sortie_commit, encodeMlsMessage(resultat.commit));
  },

  async rejoindre(membre, args) {
    exiger(args, 1, "rejoindre <welcome>");
    if (membre.groupe !== undefined) throw new ErreurPilote("ce dossier a déjà un groupe");
    const welcome = decoder_message(args[0], "mls_welcome").welcome;
    const destinataires = new Set(welcome.secrets.map((s) => hexa(s.newMember)));
    const paquet = membre.paquets().find((p) => destinataires.has(p.ref));
    if (paquet === undefined) throw new ErreurPilote("le Welcome ne s'adresse à aucun de nos paquets de clés");
    membre.groupe = await joinGroup(welcome, paquet.public, paquet.prive, emptyPskIndex, membre.suite);
    membre.paquets_retires.push(paquet.base);
  },

  async traiter(membre, args) {
    exiger(args, 1, "traiter <message> [<sortie-texte>]");
    const message = decoder_message(args[0]);
    if (message.wireformat !== "mls_private_message" && message.wireformat !== "mls_public_message")
      throw new ErreurPilote(`${message.wireformat} : ni message de groupe ni commit`);
    const resultat = await processMessage(message, membre.exiger_groupe(), emptyPskIndex, acceptAll, membre.suite);
    membre.groupe = resultat.newState;
    if (resultat.kind === "applicationMessage") {
      if (args[1] !== undefined) ecrire(args[1], resultat.message);
      else process.stdout.write(resultat.message);
    }
  },

  async proteger(membre, args) {
    exiger(args, 2, "proteger <fichier-texte> <sortie>");
    const resultat = await createApplicationMessage(membre.exiger_groupe(), lire(args[0]), membre.suite);
    membre.groupe = resultat.newState;
    ecrire(args[1], encoder_message({ wireformat: "mls_private_message", privateMessage: resultat.privateMessage }));
  },

  async exporter(membre, args) {
    exiger(args, 3, "exporter <label> <contexte-hex> <longueur>");
    const [label, contexte, longueur] = args;
    if (!/^[0-9]+$/.test(longueur)) throw new ErreurPilote(`longueur invalide : ${longueur}`);
    const secret = await mlsExporter(
      membre.exiger_groupe().keySchedule.exporterSecret, label, depuis_hexa(contexte), Number(longueur), membre.suite);
    process.stdout.write(`${hexa(secret)}\n`);
  },

  async epoque(membre) {
    process.stdout.write(`${membre.exiger_groupe().groupContext.epoch}\n`);
  },
};

async function principal(argv) {
  if (argv.length < 2) throw new ErreurPilote("usage : pilote-ts-mls.mjs <dossier> <verbe> [arguments]");
  const [dossier, verbe, ...args] = argv;
  const action = VERBES[verbe];
  if (action === undefined) throw new ErreurPilote(`verbe inconnu : ${verbe}`);
  const membre = new Membre(dossier);
  await membre.charger(await getCiphersuiteImpl(getCiphersuiteFromName(SUITE)));
  await action(membre, args);
  membre.enregistrer();
}

principal(process.argv.slice(2)).then(
  () => process.exit(0),
  (e) => {
    const texte = e instanceof Error ? e.message : String(e);
    process.stderr.write(`${texte.split("\n")[0]}\n`);
    process.exit(1);
  });
