// Strict second verifier of CMS signatures (BouncyCastle):
//   java -cp ... CmsVerify SIGNATURE.der [CONTENT]
// Verifies every signer with the certificate the structure carries (detached content from the file),
// and checks what the signature alone does not prove: the signed attributes stand in DER order, the
// messageDigest is the SHA-256 of the content, and signingCertificateV2 names the signer's
// certificate (hash, issuer and serial number). One line per check; exit 0 only when all hold.
import java.io.ByteArrayInputStream;
import java.math.BigInteger;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.security.MessageDigest;
import java.security.Security;
import java.security.cert.CertificateFactory;
import java.security.cert.X509Certificate;
import java.util.Arrays;
import java.util.Collection;

import org.bouncycastle.asn1.ASN1Encoding;
import org.bouncycastle.asn1.ASN1OctetString;
import org.bouncycastle.asn1.ASN1Set;
import org.bouncycastle.asn1.cms.Attribute;
import org.bouncycastle.asn1.cms.AttributeTable;
import org.bouncycastle.asn1.cms.CMSAttributes;
import org.bouncycastle.asn1.cms.SignerInfo;
import org.bouncycastle.asn1.ess.ESSCertIDv2;
import org.bouncycastle.asn1.ess.SigningCertificateV2;
import org.bouncycastle.asn1.pkcs.PKCSObjectIdentifiers;
import org.bouncycastle.asn1.x500.X500Name;
import org.bouncycastle.asn1.x509.GeneralName;
import org.bouncycastle.cert.X509CertificateHolder;
import org.bouncycastle.cms.CMSProcessableByteArray;
import org.bouncycastle.cms.CMSSignedData;
import org.bouncycastle.cms.SignerInformation;
import org.bouncycastle.cms.jcajce.JcaSimpleSignerInfoVerifierBuilder;
import org.bouncycastle.jce.provider.BouncyCastleProvider;
import org.bouncycastle.util.Store;

public class CmsVerify {
  private static boolean ok = true;

  private static void check(boolean condition, String what) {
    System.out.println((condition ? "ok " : "FAILED ") + what);
    ok &= condition;
  }

  public static void main(String[] args) throws Exception {
    Security.addProvider(new BouncyCastleProvider());
    byte[] signature = Files.readAllBytes(Paths.get(args[0]));
    byte[] content = args.length > 1 ? Files.readAllBytes(Paths.get(args[1])) : null;
    CMSSignedData signed = content != null
        ? new CMSSignedData(new CMSProcessableByteArray(content), signature)
        : new CMSSignedData(signature);
    if (content == null && signed.getSignedContent() != null) {
      content = (byte[]) signed.getSignedContent().getContent();
    }
    Store<X509CertificateHolder> certificates = signed.getCertificates();
    Collection<SignerInformation> signers = signed.getSignerInfos().getSigners();
    check(signers.size() == 1, "one signer");
    for (SignerInformation signer : signers) {
      @SuppressWarnings("unchecked")
      Collection<X509CertificateHolder> matches = certificates.getMatches(signer.getSID());
      check(matches.size() == 1, "the signer's certificate is carried");
      if (matches.isEmpty()) continue;
      X509CertificateHolder holder = matches.iterator().next();
      check(signer.verify(new JcaSimpleSignerInfoVerifierBuilder().setProvider("BC").build(holder)),
            "signature verifies");

      SignerInfo info = signer.toASN1Structure();
      ASN1Set attributes = info.getAuthenticatedAttributes();
      boolean inOrder = true;
      for (int i = 1; i < attributes.size(); i++) {
        byte[] before = attributes.getObjectAt(i - 1).toASN1Primitive().getEncoded(ASN1Encoding.DER);
        byte[] after = attributes.getObjectAt(i).toASN1Primitive().getEncoded(ASN1Encoding.DER);
        inOrder &= Arrays.compareUnsigned(before, after) <= 0;
      }
      check(inOrder, "signed attributes in DER order");
      AttributeTable table = signer.getSignedAttributes();

      Attribute digest = table.get(CMSAttributes.messageDigest);
      check(digest != null, "messageDigest present");
      if (digest != null && content != null) {
        byte[] value = ASN1OctetString.getInstance(digest.getAttrValues().getObjectAt(0)).getOctets();
        check(Arrays.equals(value, MessageDigest.getInstance("SHA-256").digest(content)),
              "messageDigest is the SHA-256 of the content");
      }

      Attribute essAttribute = table.get(PKCSObjectIdentifiers.id_aa_signingCertificateV2);
      check(essAttribute != null, "signingCertificateV2 present");
      if (essAttribute == null) continue;
      SigningCertificateV2 ess = SigningCertificateV2.getInstance(essAttribute.getAttrValues().getObjectAt(0));
      ESSCertIDv2[] ids = ess.getCerts();
      check(ids.length == 1, "one ESSCertIDv2");
      ESSCertIDv2 id = ids[0];
      check(id.getHashAlgorithm().getAlgorithm().getId().equals("2.16.840.1.101.3.4.2.1"), "certHash by SHA-256");
      byte[] certificateHash = MessageDigest.getInstance("SHA-256").digest(holder.getEncoded());
      check(Arrays.equals(id.getCertHash(), certificateHash), "certHash is the SHA-256 of the certificate");
      check(id.getIssuerSerial() != null, "issuerSerial present");
      if (id.getIssuerSerial() == null) continue;
      GeneralName[] names = id.getIssuerSerial().getIssuer().getNames();
      check(names.length == 1 && names[0].getTagNo() == GeneralName.directoryName
                && Arrays.equals(X500Name.getInstance(names[0].getName()).getEncoded(ASN1Encoding.DER),
                                 holder.getIssuer().getEncoded(ASN1Encoding.DER)),
            "issuerSerial names the certificate's issuer");
      BigInteger serial = id.getIssuerSerial().getSerial().getValue();
      check(serial.equals(holder.getSerialNumber()), "issuerSerial holds the certificate's serial number");
      X509Certificate certificate = (X509Certificate) CertificateFactory.getInstance("X.509")
          .generateCertificate(new ByteArrayInputStream(holder.getEncoded()));
      check(certificate.getSerialNumber().equals(serial), "serial number as the JDK reads it");
    }
    System.out.println(ok ? "VERIFIED" : "NOT VERIFIED");
    System.exit(ok ? 0 : 1);
  }
}
