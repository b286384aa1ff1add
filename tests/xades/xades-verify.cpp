// xmlsec1 and Apache Santuario run as programs over temporary files.
#include "xades-verify.h"

#include "test-pki.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

// Runs xmlsec1 and a Java verifier as child processes over temporary files and turns their exit
// codes and text output into verdicts for tests. Each wrapper writes its inputs to a TempDir,
// builds an argument vector and hands it to runProgram, which captures both output streams. A
// verdict rests on the exit code; the text is parsed only for details, such as the digested bytes
// or the result of each signature. verifyXades sits on top and merges the two verifiers and the
// property checks into one list of faults.
extern char** environ;

namespace vorn::test::xades {
namespace {

// XML without a DTD does not mark an attribute called Id as an ID, so xmlsec1 must be told which
// elements carry one. Without an entry here, a "#..." reference or --node-id pointing at such an
// element finds nothing.
const char* const kDsIdElements[] = {"Signature", "SignedInfo", "Reference", "SignatureValue", "KeyInfo",
                                     "Object", "Manifest", "SignatureProperties"};
const char* const kXadesIdElements[] = {"QualifyingProperties", "SignedProperties", "UnsignedProperties",
                                        "SignedSignatureProperties", "SignedDataObjectProperties",
                                        "UnsignedSignatureProperties", "CounterSignature"};

// The text between `begin` and `end` markers of xmlsec1's dump, starting at *at.
bool takeBuffer(const std::string& dump, std::size_t* at, const std::string& begin, const std::string& end,
                std::string* bytes) {
  // On failure neither *at nor *bytes changes, so a caller's default stays in place. On success
  // *at moves past the end marker.
  const std::size_t start = dump.find(begin, *at);
  if (start == std::string::npos) return false;
  const std::size_t from = start + begin.size();
  const std::size_t stop = dump.find(end, from);
  if (stop == std::string::npos) return false;
  *bytes = dump.substr(from, stop - from);
  *at = stop + end.size();
  return true;
}

// Returns the value after key when the key starts inside [from, to), otherwise an empty string.
// For the line == URI: "#a" the result is #a without its quotes; an unquoted value runs to the end
// of its line.
std::string quotedField(const std::string& dump, std::size_t from, std::size_t to, const std::string& key) {
  const std::size_t at = dump.find(key, from);
  if (at == std::string::npos || at >= to) return {};
  const std::size_t open = at + key.size();
  if (dump.compare(open, 1, "\"") == 0) {
    // The closing quote counts only when a newline follows, so a value may itself contain quotes.
    const std::size_t close = dump.find("\"\n", open + 1);
    return close == std::string::npos ? std::string() : dump.substr(open + 1, close - open - 1);
  }
  // With no newline left, the count stays larger than the remaining text and substr stops at the
  // end of the dump.
  const std::size_t close = dump.find('\n', open);
  return dump.substr(open, close - open);
}

// Reference blocks of --store-references and the SignedInfo of --store-signatures.
void parseStoredReferences(const std::string& dump, XmlsecVerdict* verdict) {
  const std::string block = "= REFERENCE VERIFICATION CONTEXT\n";
  std::size_t at = 0;
  while ((at = dump.find(block, at)) != std::string::npos) {
    // For the last block next is npos, the largest size_t, so the upper bound in quotedField then
    // excludes nothing.
    const std::size_t next = dump.find(block, at + block.size());
    StoredReference reference;
    reference.status = quotedField(dump, at, next, "== Status: ");
    reference.uri = quotedField(dump, at, next, "== URI: ");
    std::size_t cursor = at;
    std::string bytes;
    const std::size_t start = dump.find("== PreDigest data - start buffer:\n", at);
    // The start marker must lie before the next block. Otherwise a reference without a stored
    // buffer would take the bytes of the one after it.
    if (start != std::string::npos && (next == std::string::npos || start < next) &&
        takeBuffer(dump, &cursor, "== PreDigest data - start buffer:\n", "\n== PreDigest data - end buffer",
                   &bytes)) {
      reference.bytes = bytes;
    }
    verdict->references.push_back(reference);
    // Stepping over the header is what ends the loop; find would otherwise return the same block
    // again.
    at += block.size();
  }
  // The search restarts at the beginning of the dump and takes the first PreSigned buffer.
  // signedInfo stays empty when there is none.
  std::size_t cursor = 0;
  takeBuffer(dump, &cursor, "== PreSigned data - start buffer:\n", "\n== PreSigned data - end buffer",
             &verdict->signedInfo);
}

std::vector<std::string> idAttributeArguments(const std::vector<std::string>& extra) {
  std::vector<std::string> args;
  for (const char* name : kDsIdElements) {
    args.insert(args.end(), {"--id-attr:Id", std::string(kDsNamespace) + ":" + name});
  }
  for (const char* name : kXadesIdElements) {
    args.insert(args.end(), {"--id-attr:Id", std::string(kXadesNamespace) + ":" + name});
  }
  // Extra elements are passed on unchanged, so the caller supplies any namespace prefix, as in
  // "namespace:name".
  for (const std::string& element : extra) args.insert(args.end(), {"--id-attr:Id", element});
  return args;
}

}  // namespace

ProgramRun runProgram(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::invalid_argument("runProgram: no program");
  TempDir dir;
  const std::string outPath = dir.file("out");
  const std::string errPath = dir.file("err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A child that reads standard input gets end of file at once instead of waiting on the test's
  // own input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Both streams go to files rather than pipes, so a child with much output cannot block on a full
  // pipe while the parent sits in waitpid.
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which outlive the spawn call. The list must end
  // with a null pointer.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ProgramRun run;
  // posix_spawnp returns the error number itself, and that number goes into err. exitCode keeps
  // its default of -1.
  if (spawned != 0) {
    run.err = "posix_spawnp " + argv[0] + " failed: " + std::to_string(spawned);
    return run;
  }
  int status = 0;
  pid_t waited;
  // A signal arriving in the test process can interrupt the wait, which is then repeated; the
  // output files are complete only once the child has ended.
  while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  run.exitCode = waited == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = readFile(outPath);
  run.err = readFile(errPath);
  return run;
}

XmlsecVerdict xmlsecVerify(const std::string& document, const XmlsecOptions& options) {
  TempDir dir;
  writeFile(dir.file("document.xml"), document);
  return xmlsecVerifyFile(dir.file("document.xml"), options);
}

XmlsecVerdict xmlsecVerifyFile(const std::string& path, const XmlsecOptions& options) {
  TempDir dir;
  std::vector<std::string> args = {"xmlsec1", "--verify", "--enabled-key-data", "x509",
                                   "--enabled-reference-uris", "empty,same-doc"};
  const std::vector<std::string> ids = idAttributeArguments(options.extraIdElements);
  args.insert(args.end(), ids.begin(), ids.end());
  // One counter serves both loops: one trusted and one untrusted certificate become trusted-0.pem
  // and untrusted-1.pem.
  int n = 0;
  for (const std::string& pem : options.trustedCertificatesPem) {
    const std::string file = dir.file("trusted-" + std::to_string(n++) + ".pem");
    writeFile(file, pem);
    args.insert(args.end(), {"--trusted-pem", file});
  }
  for (const std::string& pem : options.untrustedCertificatesPem) {
    const std::string file = dir.file("untrusted-" + std::to_string(n++) + ".pem");
    writeFile(file, pem);
    args.insert(args.end(), {"--untrusted-pem", file});
  }
  if (!options.nodeId.empty()) args.insert(args.end(), {"--node-id", options.nodeId});
  if (!options.nodeXPath.empty()) args.insert(args.end(), {"--node-xpath", options.nodeXPath});
  if (!options.verificationGmtTime.empty()) {
    args.insert(args.end(), {"--verification-gmt-time", options.verificationGmtTime});
  }
  if (options.storeReferences) args.insert(args.end(), {"--store-references", "--store-signatures"});
  args.push_back(path);
  const ProgramRun run = runProgram(args);
  XmlsecVerdict verdict;
  verdict.exitCode = run.exitCode;
  verdict.valid = run.exitCode == 0;
  // With storeReferences, standard output holds the dump, which is parsed below and kept out of
  // the message text.
  verdict.output = run.err + (options.storeReferences ? std::string() : run.out);
  if (options.storeReferences) parseStoredReferences(run.out, &verdict);
  return verdict;
}

std::string xmlsecSign(const std::string& templateText, EVP_PKEY* key, X509* certificate, const std::string& nodeId,
                       const std::vector<std::string>& extraIdElements) {
  TempDir dir;
  writeFile(dir.file("key.pem"), privateKeyPem(key));
  writeFile(dir.file("cert.pem"), certificatePem(certificate));
  writeFile(dir.file("template.xml"), templateText);
  // The file list after --privkey-pem is the key followed by its certificate, which gives xmlsec1
  // the content for the template's X509Certificate.
  std::vector<std::string> args = {"xmlsec1", "--sign", "--privkey-pem",
                                   dir.file("key.pem") + "," + dir.file("cert.pem"),
                                   // without it a KeyValue of the template is read as the signing key
                                   "--enabled-key-data", "x509", "--enabled-reference-uris", "empty,same-doc"};
  const std::vector<std::string> ids = idAttributeArguments(extraIdElements);
  args.insert(args.end(), ids.begin(), ids.end());
  if (!nodeId.empty()) args.insert(args.end(), {"--node-id", nodeId});
  args.insert(args.end(), {"--output", dir.file("signed.xml"), dir.file("template.xml")});
  const ProgramRun run = runProgram(args);
  if (run.exitCode != 0) throw std::runtime_error("xmlsec1 --sign failed: " + run.err + run.out);
  return readFile(dir.file("signed.xml"));
}

SantuarioRun santuarioVerify(const std::string& document, const SantuarioOptions& options) {
  TempDir dir;
  writeFile(dir.file("document.xml"), document);
  std::vector<std::string> args = {VORN_XADES_JAVA, "-cp", VORN_XADES_JAVA_CLASSPATH, "XadesVerify", dir.file("document.xml")};
  if (!options.signatureId.empty()) args.insert(args.end(), {"--id", options.signatureId});
  if (!options.expectedCertificateDer.empty()) {
    writeFile(dir.file("expected.der"), options.expectedCertificateDer);
    args.insert(args.end(), {"--cert", dir.file("expected.der")});
  }
  const ProgramRun run = runProgram(args);
  SantuarioRun result;
  result.exitCode = run.exitCode;
  result.output = run.out + run.err;
  std::size_t at = 0;
  // Walks standard output line by line, including a last line without a newline. Lines that do not
  // start with SIGNATURE and a tab are skipped here but remain in result.output.
  while (at < run.out.size()) {
    std::size_t end = run.out.find('\n', at);
    if (end == std::string::npos) end = run.out.size();
    const std::string line = run.out.substr(at, end - at);
    at = end + 1;
    if (line.rfind("SIGNATURE\t", 0) != 0) continue;
    std::vector<std::string> fields;
    std::size_t from = 0;
    // Cuts off four tab-separated fields and leaves from at the remainder, so detail may contain
    // tabs. A line with the fields SIGNATURE, 0, Id-1, VALID, ok gives index 0, signatureId Id-1,
    // valid true and detail ok. Missing fields come out empty, so a line cut short after its index
    // is not valid.
    for (int i = 0; i < 4; ++i) {
      const std::size_t tab = line.find('\t', from);
      fields.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
      from = tab == std::string::npos ? line.size() : tab + 1;
    }
    SantuarioVerdict verdict;
    verdict.index = std::stoi(fields[1]);
    verdict.signatureId = fields[2];
    verdict.valid = fields[3] == "VALID";
    verdict.detail = line.substr(from);
    result.signatures.push_back(verdict);
  }
  return result;
}

// Faults are collected rather than stopping at the first, so a signature refused by xmlsec1 still
// gets its property checks. The options are shared by all rounds and only nodeId changes; an empty
// id leaves out --node-id.
std::vector<std::string> verifyXades(const std::string& document, const VerifySpec& spec) {
  std::vector<std::string> faults;
  XmlsecOptions options;
  options.trustedCertificatesPem = spec.trustedCertificatesPem;
  for (const std::string& id : spec.signatureIds) {
    const std::string name = id.empty() ? "the first signature" : id;
    options.nodeId = id;
    const XmlsecVerdict xmlsec = xmlsecVerify(document, options);
    if (!xmlsec.valid) faults.push_back("xmlsec1 refuses " + name + ":\n" + xmlsec.output);
    for (const std::string& fault : checkXadesProperties(document, spec.signerCertificateDer, id)) {
      faults.push_back("properties of " + name + ": " + fault);
    }
  }
  // Runs once, outside the loop, because without a signatureId it covers the whole document.
  // allValid also needs at least one parsed signature, so a document without any yields a fault
  // even if spec.signatureIds is empty.
  const SantuarioRun santuario = santuarioVerify(document);
  if (!santuario.allValid()) faults.push_back("Santuario refuses:\n" + santuario.output);
  return faults;
}

}  // namespace vorn::test::xades
