// The test page's own code: runs one flow with the library and keeps the outcome for the driver.
import { VornSigner, bytesToBase64 as base64 } from "/vornsigner.js";

function failure(error) {
  const { name, message, code, possibleCauses } = error;
  return { error: { name, message, code, possibleCauses } };
}

async function sha256(text) {
  return new Uint8Array(await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text)));
}

// A certificate as JSON carries it: its DER as base64, its type's members as they are.
function certificateValue({ der, ...members }) {
  const types = Object.fromEntries(Object.entries(members).map(([key, value]) => [key, typeof value]));
  return { ...members, der: base64(der), types };
}

async function outcome(promise) {
  try {
    return { value: await promise };
  } catch (error) {
    return failure(error);
  }
}

const flows = {
  // The handshake, compared with the file this page loaded, and the monitoring action.
  async handshake(signer) {
    const handshake = await signer.initialize();
    const served = await (await fetch("/vornsigner.js", { cache: "no-store" })).text();
    const monitoring = await signer.monitorSmartCardActivity({ duration: 10 });
    let listing;
    try {
      listing = { cards: await signer.listCardTypeAndSlots() };
    } catch (error) {
      listing = failure(error);
    }
    return {
      scriptVersion: handshake.scriptVersion,
      clientVersion: handshake.clientVersion,
      scriptIsTheLibrary: handshake.script === served,
      scriptLength: handshake.script.length,
      monitoring,
      listing,
      global: typeof window.VornSigner === "function",
    };
  },
  // The README's first example: the first slot whose certificates can be listed, a PKCS#1 signature over the
  // SHA-256 of the text, the certificate's PEM and the signature's base64.
  async sign(signer, { pin, text }) {
    await signer.initialize();
    const cards = await signer.listCardTypeAndSlots();
    let slot;
    let cert;
    for (const candidate of cards) {
      try {
        [cert] = await signer.listSignerCertificates(candidate);
        slot = candidate;
        break;
      } catch (error) {
        console.log(candidate.cardType.trim(), error.name);
      }
    }
    const digest = await sha256(text);
    const signature = await signer.signPKCS1({ pincode: pin, certSerialNumber: cert.serialNumber,
      library: slot.library, slotId: slot.slotId, digest });
    let wrongPin;
    try {
      await signer.signPKCS1({ pincode: pin + "9", certSerialNumber: cert.serialNumber, library: slot.library,
        slotId: slot.slotId, digest });
    } catch (error) {
      wrongPin = failure(error).error;
    }
    return { cards, slot, pem: cert.pem, serialNumber: cert.serialNumber, signature: base64(signature), wrongPin };
  },
  // The other functions with a token (SoftHSM2) and an AKIS card in the readers: every result as it comes.
  // Also: every token slot's listing (a name per slot), a large attached CAdES signature in base64, an attached one
  // of no data, and a namespaced document signed by the README's XPaths.
  async cards(signer, { pin, akisPin, serial, text, xml, signatureNodeXPath, policy, largeBytes, invoice }) {
    await signer.initialize();
    const cards = await signer.listCardTypeAndSlots();
    const akis = cards.find((c) => c.library === "akisp11");
    const akisCertificates = await signer.listSignerCertificates(akis);
    let token;
    let certificates;
    const tokenListings = [];
    for (const slot of cards.filter((c) => c !== akis)) {
      const listed = await outcome(signer.listSignerCertificates(slot));
      tokenListings.push(listed.error ? listed.error.name : "certificates");
      if ((listed.value || []).some((c) => c.serialNumber === serial)) [token, certificates] = [slot, listed.value];
    }
    const signing = { pincode: pin, certSerialNumber: serial, library: token.library, slotId: token.slotId };
    const digest = await sha256(text);
    const signaturePolicy = { ...policy, policyDigest: await sha256(policy.policyDescription) };
    const enveloped = await signer.signXAdESEnveloped({ ...signing, xml, signatureNodeXPath });
    return {
      cards,
      certificates: certificates.map(certificateValue),
      akisCertificates: akisCertificates.map(certificateValue),
      akisSignature: base64(await signer.signPKCS1({ pincode: akisPin,
        certSerialNumber: akisCertificates[0].serialNumber, library: akis.library, slotId: akis.slotId, digest })),
      cades: base64(await signer.signCAdES({ ...signing, data: text, isAttached: true, addSignaturePolicy: true,
        signaturePolicy })),
      cadesDigest: base64(await signer.signCAdESDigest({ ...signing, digest })),
      enveloping: await signer.signXAdESEnveloping({ ...signing, data: text }),
      enveloped,
      counterSigned: await signer.signXAdESEnveloped({ ...signing, xml: enveloped, counterSign: true }),
      readers: await outcome(signer.listTCKKReaders()),
      monitoring: await signer.monitorSmartCardActivity({ duration: 5 }),
      emptyPin: await outcome(signer.signPKCS1({ ...signing, pincode: "", digest })),
      tokenListings,
      largeCades: base64(await signer.signCAdES({ ...signing, data: new Uint8Array(largeBytes).fill(0x5a),
        isAttached: true })),
      emptyAttached: base64(await signer.signCAdES({ ...signing, data: "", isAttached: true })),
      invoice: await signer.signXAdESEnveloped({ ...signing, ...invoice }),
      otherPrefix: await outcome(signer.signXAdESEnveloped({ ...signing, ...invoice,
        signatureNodeXPath: "/ubl:Invoice" })),
    };
  },
  // The identity card's functions, the card in one reader and the other empty.
  async identity(signer, { pin, text }) {
    const digest = await sha256(text);
    return {
      readers: await signer.listTCKKReaders(),
      certificate: certificateValue(await signer.retrieveTCKKCertificate()),
      signature: base64(await signer.signRSAPSSWithTCKK({ pincode: pin, data: digest })),
      emptyPin: await outcome(signer.signRSAPSSWithTCKK({ data: digest })),
      shortData: await outcome(signer.signRSAPSSWithTCKK({ pincode: pin, data: digest.subarray(0, 31) })),
    };
  },
};

window.runFlow = async (name, args = {}) => {
  const signer = new VornSigner({ timeoutMs: 30000, connectTimeoutMs: args.connectTimeoutMs || 10000 });
  try {
    return await outcome(flows[name](signer, args));
  } finally {
    signer.close();
  }
};
document.getElementById("state").textContent = "ready";
