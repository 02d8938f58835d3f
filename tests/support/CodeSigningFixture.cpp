#include "tests/support/CodeSigningFixture.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "platform/linux/AppendedSignature.h"

namespace tarnwall::test {

namespace {

// A failed open leaves the stream in a failed state, so the one check after the insert catches
// that too. Binary mode matters because signed files, not only configs, are written here.
void WriteText(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::string ReadBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// prompt = no keeps openssl from waiting for input. The name is a placeholder because both req
// commands replace it with -subj.
const char* kRequestConfig =
    "[req]\n"
    "distinguished_name = dn\n"
    "prompt = no\n"
    "[dn]\n"
    "CN = unused\n";

// The section name must match the -extensions v3 that the CA and leaf commands pass.
std::string Extensions(const std::string& body) { return "[v3]\n" + body; }

// The extensions of a leaf certificate issued by a test CA. The leaves differ
// only in their key usage and their extended key usage (left out when empty).
std::string LeafExtensions(const std::string& keyUsage, const std::string& extendedKeyUsage) {
  const std::string usage = "keyUsage = critical, " + keyUsage + "\n";
  const std::string extended = extendedKeyUsage.empty() ? "" : "extendedKeyUsage = " + extendedKeyUsage + "\n";
  // authorityKeyIdentifier = keyid copies the issuer's subject key identifier, which is why the CA
  // config asks for one as well.
  return Extensions("basicConstraints = critical, CA:FALSE\n" + usage + extended +
                    "subjectKeyIdentifier = hash\n"
                    "authorityKeyIdentifier = keyid\n");
}

// The time `seconds` from now in the form openssl ca takes (YYYYMMDDHHMMSSZ).
std::string UtcTimeIn(long seconds) {
  const std::time_t at = std::time(nullptr) + seconds;
  std::tm parts{};
  ::gmtime_r(&at, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &parts);
  return text;
}

}  // namespace

// Single quotes stop all shell expansion, but cannot contain a single quote, so each one closes
// the quoting, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The redirection is appended as text, so it binds only to the last simple command. A caller with
// a pipeline or a redirection of its own has to wrap the command in parentheses, as SignerKey
// does.
void RunChecked(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("command failed: " + command);
  }
}

CodeSigningFixture::CodeSigningFixture() {
  // Results are already quoted for the shell; quoting them again would put literal quotes in the
  // file name.
  const auto path = [this](const std::string& name) { return ShellQuote((dir / name).string()); };
  WriteText(dir / "req.cnf", kRequestConfig);
  // openssl req of this generation takes extensions only from its config.
  WriteText(dir / "ca.cnf", kRequestConfig + Extensions("basicConstraints = critical, CA:TRUE\n"
                                                        "keyUsage = critical, keyCertSign, cRLSign\n"
                                                        "subjectKeyIdentifier = hash\n"));
  WriteText(dir / "codesign.ext", LeafExtensions("digitalSignature", "codeSigning"));
  WriteText(dir / "email.ext", LeafExtensions("digitalSignature", "emailProtection"));
  WriteText(dir / "nosig.ext", LeafExtensions("keyEncipherment", "codeSigning"));
  WriteText(dir / "noeku.ext", LeafExtensions("digitalSignature", ""));
  // -nodes leaves the private keys unencrypted, so no later command stops to ask for a passphrase.
  const std::string newKey = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

  auto makeCa = [&](const std::string& name, const std::string& cn) {
    RunChecked("openssl req -x509" + newKey + " -config " + path("ca.cnf") + " -subj " + ShellQuote("/CN=" + cn) +
               " -days 3 -keyout " + path(name + ".key") + " -out " + path(name + ".pem") +
               " -extensions v3 -set_serial 1");
  };
  // Shared by all leaves through the lambda's reference capture: codesign gets 100 and stranger
  // 105. CMS names a signer by issuer and serial number, so two leaves of one CA must not share a
  // serial.
  unsigned serial = 100;
  // Takes two steps: a request with a fresh key, then a certificate signed by the CA. The
  // extensions enter only in the second step, from the ext file, since req.cnf has none.
  auto makeLeaf = [&](const std::string& name, const std::string& ca, const std::string& ext) {
    RunChecked("openssl req -new" + newKey + " -config " + path("req.cnf") + " -subj " +
               ShellQuote("/CN=Tarnwall test " + name) + " -keyout " + path(name + ".key") + " -out " +
               path(name + ".csr"));
    RunChecked("openssl x509 -req -in " + path(name + ".csr") + " -CA " + path(ca + ".pem") + " -CAkey " +
               path(ca + ".key") + " -set_serial " + std::to_string(serial++) + " -days 2 -extfile " + path(ext) +
               " -extensions v3 -out " + path(name + ".pem"));
  };
  // The CAs come first because each leaf command reads its CA's certificate and key.
  makeCa("trusted-ca", "Tarnwall Test Root");
  makeCa("untrusted-ca", "Tarnwall Stranger Root");
  makeLeaf("codesign", "trusted-ca", "codesign.ext");
  makeLeaf("codesign2", "trusted-ca", "codesign.ext");
  makeLeaf("email", "trusted-ca", "email.ext");
  makeLeaf("nosig", "trusted-ca", "nosig.ext");
  makeLeaf("noeku", "trusted-ca", "noeku.ext");
  // Uses the same extensions as codesign, so the issuing CA is what sets this leaf apart in a
  // trust check.
  makeLeaf("stranger", "untrusted-ca", "codesign.ext");
  std::filesystem::create_directory(dir / "empty-cert-dir");
}

// The empty directory replaces OpenSSL's default certificate directory, whose CAs would otherwise
// be trusted as well. Call this before other threads read the environment. The variables keep
// pointing into the fixture's directory after it is gone.
void CodeSigningFixture::UseAsDefaultTrustStore() const {
  ::setenv("SSL_CERT_FILE", TrustStore().c_str(), 1);
  ::setenv("SSL_CERT_DIR", (dir / "empty-cert-dir").c_str(), 1);
}

void CodeSigningFixture::Sign(const std::filesystem::path& in, const std::filesystem::path& out, Signer signer,
                              const std::string& release) const {
  if (!IsCodeSigner(signer)) {
    // The signing tool refuses a certificate that is not for code signing;
    // such a file, which a careless or hostile signer could still make, is
    // made with the openssl command line.
    SignDirectly(in, out, {signer});
    return;
  }
  const char* tool = std::getenv("TARNWALL_SIGN_TOOL");
  if (!tool || !*tool) throw std::runtime_error("TARNWALL_SIGN_TOOL is not set");
  const std::string name = FileStem(signer);
  RunChecked(ShellQuote(tool) + " --cert " + ShellQuote((dir / (name + ".pem")).string()) + " --key " +
             ShellQuote((dir / (name + ".key")).string()) +
             (release.empty() ? "" : " --release " + ShellQuote(release)) + " " + ShellQuote(in.string()) + " " +
             ShellQuote(out.string()));
}

// Makes a detached DER signature in a file beside the output, then joins it to the unchanged input
// bytes. -binary keeps openssl from converting line endings before it hashes. With no signers
// openssl refuses the command, and RunChecked raises.
void CodeSigningFixture::SignDirectly(const std::filesystem::path& in, const std::filesystem::path& out,
                                      const std::vector<Signer>& signers) const {
  const auto signature = out.string() + ".cms";
  std::string command =
      "openssl cms -sign -binary -outform DER -in " + ShellQuote(in.string()) + " -out " + ShellQuote(signature);
  // Each -inkey belongs to the -signer before it, so the pairs must stay together.
  for (Signer signer : signers) {
    const std::string name = FileStem(signer);
    command += " -signer " + ShellQuote((dir / (name + ".pem")).string()) + " -inkey " +
               ShellQuote((dir / (name + ".key")).string());
  }
  RunChecked(command);
  WriteText(out, platform::AppendSignature(ReadBytes(in), ReadBytes(signature)));
  std::filesystem::remove(signature);
}

std::filesystem::path CodeSigningFixture::RevocationList(const std::vector<Signer>& revoked, bool stale) const {
  static std::atomic<unsigned> counter{0};
  const auto db = dir / ("crl-" + std::to_string(counter++));
  std::filesystem::create_directory(db);
  WriteText(db / "index.txt", "");
  WriteText(db / "crlnumber", "01\n");
  WriteText(db / "ca.cnf", "[ca]\ndefault_ca = test\n[test]\ndatabase = " + (db / "index.txt").string() +
                               "\ncrlnumber = " + (db / "crlnumber").string() + "\nnew_certs_dir = " + db.string() +
                               "\ndefault_md = sha256\ndefault_crl_days = 1\n");
  const std::string ca = " -config " + ShellQuote((db / "ca.cnf").string()) + " -cert " +
                         ShellQuote((dir / "trusted-ca.pem").string()) + " -keyfile " +
                         ShellQuote((dir / "trusted-ca.key").string());
  for (Signer signer : revoked) {
    RunChecked("openssl ca -batch" + ca + " -revoke " + ShellQuote((dir / (FileStem(signer) + ".pem")).string()));
  }
  const auto crl = db / "crl.pem";
  // A stale list was due for renewal an hour ago.
  const std::string dates =
      stale ? " -crl_lastupdate " + UtcTimeIn(-2 * 3600) + " -crl_nextupdate " + UtcTimeIn(-3600) : "";
  const std::string command = "openssl ca -batch" + ca + " -gencrl -out " + ShellQuote(crl.string()) + dates;
  RunChecked(command);
  return crl;
}

void CodeSigningFixture::UseTrustStoreWith(const std::filesystem::path& crl) const {
  const auto store = crl.parent_path() / "store.pem";
  WriteText(store, ReadBytes(TrustStore()) + ReadBytes(crl));
  ::setenv("SSL_CERT_FILE", store.c_str(), 1);
}

// Asks about the leaf's extensions, not about trust: UntrustedSigner counts, so its files come
// from the signing tool too.
bool CodeSigningFixture::IsCodeSigner(Signer signer) {
  return signer == Signer::CodeSigner || signer == Signer::SecondCodeSigner || signer == Signer::UntrustedSigner;
}

std::string CodeSigningFixture::FileStem(Signer signer) {
  switch (signer) {
    case Signer::CodeSigner: return "codesign";
    case Signer::SecondCodeSigner: return "codesign2";
    case Signer::WrongUsageSigner: return "email";
    case Signer::UntrustedSigner: return "stranger";
    case Signer::NoDigitalSignatureSigner: return "nosig";
    case Signer::NoExtendedUsageSigner: return "noeku";
  }
  throw std::logic_error("no such signer");
}

platform::SignerKeyHash CodeSigningFixture::SignerKey(Signer signer) const {
  const auto cert = dir / (FileStem(signer) + ".pem");
  const auto digest = dir / (FileStem(signer) + ".sha256");
  // The parentheses keep RunChecked's redirection outside the pipeline. Without them the digest
  // would go to /dev/null and the file would stay empty.
  RunChecked("(openssl x509 -in " + ShellQuote(cert.string()) +
             " -noout -pubkey | openssl pkey -pubin -outform DER | openssl dgst -sha256 -r > " +
             ShellQuote(digest.string()) + ")");
  std::ifstream in(digest);
  // dgst -r prints the hex digest, a space and the input's name; reading one word takes just the
  // digest.
  std::string hex;
  in >> hex;
  const auto keys = platform::ParseSignerKeys(hex);
  if (!keys || keys->size() != 1) throw std::runtime_error("no key digest for " + cert.string());
  return keys->front();
}

std::string CodeSigningFixture::SignedBytes(const std::string& content, Signer signer,
                                            const std::string& release) const {
  static std::atomic<unsigned> counter{0};
  const auto in = dir / ("content-" + std::to_string(counter++));
  const auto out = in.string() + ".signed";
  WriteText(in, content);
  Sign(in, out, signer, release);
  std::string bytes = ReadBytes(out);
  std::filesystem::remove(in);
  std::filesystem::remove(out);
  return bytes;
}

}  // namespace tarnwall::test
