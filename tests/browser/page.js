// The test page's own code: runs one flow with the library and keeps the outcome for the driver.
import { VornSigner } from "/vornsigner.js";

function failure(error) {
  return { error: { name: error.name, message: error.message, code: error.code, possibleCauses: error.possibleCauses } };
}

async function sha256(text) {
  return new Uint8Array(await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text)));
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
  // Cards, certificates and a PKCS#1 signature with the first certificate of the first token slot.
  async sign(signer, { pin, text }) {
    await signer.initialize();
    const cards = await signer.listCardTypeAndSlots();
    const card = cards.find((c) => c.library !== "akisp11") || cards[0];
    const certificates = await signer.listSignerCertificates({ library: card.library, slotId: card.slotId });
    const certificate = certificates[0];
    const digest = await sha256(text);
    const signature = await signer.signPKCS1({ pincode: pin, certSerialNumber: certificate.serialNumber,
      library: card.library, slotId: card.slotId, digest });
    let wrongPin;
    try {
      await signer.signPKCS1({ pincode: pin + "9", certSerialNumber: certificate.serialNumber, library: card.library,
        slotId: card.slotId, digest });
    } catch (error) {
      wrongPin = failure(error).error;
    }
    return {
      cards,
      certificates: certificates.map((c) => ({ pem: c.pem, serialNumber: c.serialNumber, subject: c.subject })),
      signature: VornSigner.certificateToPem(signature).split("\n").slice(1, -2).join(""),
      wrongPin,
    };
  },
};

window.runFlow = async (name, args = {}) => {
  const signer = new VornSigner({ timeoutMs: 30000, connectTimeoutMs: args.connectTimeoutMs || 10000 });
  try {
    return { value: await flows[name](signer, args) };
  } catch (error) {
    return failure(error);
  } finally {
    signer.close();
  }
};
document.getElementById("state").textContent = "ready";
