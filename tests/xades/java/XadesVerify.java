// Checks XML signatures with Apache Santuario.
//
//   java -cp CLASSES:xmlsec.jar:commons-logging.jar XadesVerify FILE [--id SIGNATURE-ID] [--cert CERT.der]
//
// Every ds:Signature of FILE (or only the one whose Id is SIGNATURE-ID) is checked with
// XMLSignature.checkSignatureValue against the certificate in its own KeyInfo; with --cert that
// certificate must also be the given one. Every attribute named Id is registered as an ID, and a
// value that occurs twice is refused. One line per signature on standard output:
//   SIGNATURE <tab> <index> <tab> <Id or -> <tab> VALID|INVALID <tab> <detail>
// Exit 0: at least one signature and all valid; 1: some invalid; 2: the document or the Id is unusable.
import java.io.File;
import java.nio.file.Files;
import java.security.cert.CertificateFactory;
import java.security.cert.X509Certificate;
import java.io.ByteArrayInputStream;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

import javax.xml.XMLConstants;
import javax.xml.parsers.DocumentBuilder;
import javax.xml.parsers.DocumentBuilderFactory;

import org.apache.xml.security.Init;
import org.apache.xml.security.keys.KeyInfo;
import org.apache.xml.security.signature.Reference;
import org.apache.xml.security.signature.SignedInfo;
import org.apache.xml.security.signature.XMLSignature;
import org.w3c.dom.Document;
import org.w3c.dom.Element;
import org.w3c.dom.NodeList;

public final class XadesVerify {
    private static final String DS = "http://www.w3.org/2000/09/xmldsig#";

    public static void main(String[] args) {
        try {
            System.exit(run(args));
        } catch (Exception e) {
            System.out.println("ERROR\t" + e);
            System.exit(2);
        }
    }

    private static int run(String[] args) throws Exception {
        if (args.length < 1) {
            System.out.println("ERROR\tusage: XadesVerify FILE [--id SIGNATURE-ID] [--cert CERT.der]");
            return 2;
        }
        String wantedId = null;
        X509Certificate expected = null;
        for (int i = 1; i + 1 < args.length; i += 2) {
            if (args[i].equals("--id")) {
                wantedId = args[i + 1];
            } else if (args[i].equals("--cert")) {
                expected = certificate(Files.readAllBytes(new File(args[i + 1]).toPath()));
            } else {
                System.out.println("ERROR\tunknown option " + args[i]);
                return 2;
            }
        }
        Init.init();
        Document document = parse(new File(args[0]));
        String duplicate = registerIds(document.getDocumentElement(), new HashMap<>());
        if (duplicate != null) {
            System.out.println("ERROR\tId value occurs twice: " + duplicate);
            return 2;
        }
        NodeList signatures = document.getElementsByTagNameNS(DS, "Signature");
        int checked = 0;
        boolean allValid = true;
        for (int i = 0; i < signatures.getLength(); ++i) {
            Element element = (Element) signatures.item(i);
            String id = element.hasAttribute("Id") ? element.getAttribute("Id") : "-";
            if (wantedId != null && !wantedId.equals(id)) {
                continue;
            }
            ++checked;
            String[] verdict = check(element, expected);
            allValid &= verdict[0].equals("VALID");
            System.out.println("SIGNATURE\t" + i + "\t" + id + "\t" + verdict[0] + "\t" + verdict[1]);
        }
        if (checked == 0) {
            System.out.println("ERROR\tno signature" + (wantedId != null ? " with Id " + wantedId : ""));
            return 2;
        }
        return allValid ? 0 : 1;
    }

    private static Document parse(File file) throws Exception {
        DocumentBuilderFactory factory = DocumentBuilderFactory.newInstance();
        factory.setNamespaceAware(true);
        factory.setFeature(XMLConstants.FEATURE_SECURE_PROCESSING, true);
        factory.setFeature("http://xml.org/sax/features/external-general-entities", false);
        factory.setFeature("http://xml.org/sax/features/external-parameter-entities", false);
        factory.setFeature("http://apache.org/xml/features/nonvalidating/load-external-dtd", false);
        factory.setExpandEntityReferences(true);
        DocumentBuilder builder = factory.newDocumentBuilder();
        return builder.parse(file);
    }

    // Registers every attribute named Id (no namespace) as an ID; returns a value seen twice, or null.
    private static String registerIds(Element element, Map<String, Element> seen) {
        if (element.hasAttributeNS(null, "Id")) {
            String value = element.getAttributeNS(null, "Id");
            if (seen.put(value, element) != null) {
                return value;
            }
            element.setIdAttributeNS(null, "Id", true);
        }
        for (org.w3c.dom.Node child = element.getFirstChild(); child != null; child = child.getNextSibling()) {
            if (child instanceof Element) {
                String duplicate = registerIds((Element) child, seen);
                if (duplicate != null) {
                    return duplicate;
                }
            }
        }
        return null;
    }

    private static X509Certificate certificate(byte[] der) throws Exception {
        return (X509Certificate) CertificateFactory.getInstance("X.509")
            .generateCertificate(new ByteArrayInputStream(der));
    }

    private static String[] check(Element element, X509Certificate expected) {
        try {
            XMLSignature signature = new XMLSignature(element, "", true);
            KeyInfo keyInfo = signature.getKeyInfo();
            X509Certificate certificate = keyInfo == null ? null : keyInfo.getX509Certificate();
            if (certificate == null) {
                return new String[] {"INVALID", "no X509Certificate in KeyInfo"};
            }
            if (expected != null && !Arrays.equals(certificate.getEncoded(), expected.getEncoded())) {
                return new String[] {"INVALID", "KeyInfo certificate is not the expected one: "
                    + certificate.getSubjectX500Principal()};
            }
            if (signature.checkSignatureValue(certificate)) {
                return new String[] {"VALID", "signed by " + certificate.getSubjectX500Principal()};
            }
            return new String[] {"INVALID", "check failed:" + referenceStates(signature.getSignedInfo())};
        } catch (Exception e) {
            return new String[] {"INVALID", e.toString().replace('\n', ' ')};
        }
    }

    private static String referenceStates(SignedInfo signedInfo) {
        StringBuilder text = new StringBuilder();
        try {
            for (int i = 0; i < signedInfo.getLength(); ++i) {
                Reference reference = signedInfo.item(i);
                text.append(" reference ").append(reference.getURI())
                    .append(signedInfo.getVerificationResult(i) ? " ok" : " digest differs").append(';');
            }
        } catch (Exception e) {
            text.append(' ').append(e);
        }
        return text.length() == 0 ? " signature value" : text.toString();
    }
}
