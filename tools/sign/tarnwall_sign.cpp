// tarnwall-sign --cert signer.pem --key key.pem [--chain extra.pem] [--release X] in out
//
// The certificate must be one for code signing (as the trust check wants):
// a file signed with any other would be refused by the service later, so it
// is refused here.
//
// Writes `out`: the bytes of `in` followed by a detached CMS signature over
// them (SHA-256, signer certificate included) and the trailer of
// platform/linux/AppendedSignature.h. With --release the signature also
// covers the release version X as a signed attribute: the service runs an
// installer only when the release it is signed for is the one offered. `in` and `out` may be the same file,
// which is then signed in place (the signature appended to it). The content
// is streamed, never held in memory, so it may have any size.
// Exit status 0 on success, 1 on a signing or file error, 2 on bad usage.
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BuildSettings.h"
#include "common/ProgramArguments.h"
#include "platform/OpenSsl.h"
#include "platform/linux/AppendedSignature.h"

namespace {

using tarnwall::platform::BioPtr;
using tarnwall::platform::CmsPtr;
using tarnwall::platform::KeyPtr;
using tarnwall::platform::OpenSslPtr;
using tarnwall::platform::X509Ptr;

void FreeCertStack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
using StackPtr = OpenSslPtr<STACK_OF(X509), FreeCertStack>;

int Fail(const std::string& what) {
  std::cerr << "tarnwall-sign: " << what << "\n";
  ERR_print_errors_fp(stderr);
  return 1;
}

constexpr const char* kProgram = "tarnwall-sign";
constexpr const char* kUsage =
    "usage: tarnwall-sign --cert signer.pem --key key.pem [--chain extra.pem] [--release X] in out\n"
    "Writes out: the bytes of in followed by a detached CMS signature over them and\n"
    "the trailer the installer trust check reads (in and out may be one file). The\n"
    "certificate must be for code signing. --release X signs the release version X\n"
    "(dotted decimal, e.g. 2.1.15) with the file; the service runs no installer\n"
    "without one. Exit status 0 signed, 1 a signing or file error, 2 bad usage.\n";

int Refuse(const std::string& problem) { return tarnwall::RefuseArgument(kProgram, problem, kUsage); }

// Appends the signature block and trailer to `path`.
bool AppendSuffix(const std::string& path, const std::string& suffix) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(suffix.data(), static_cast<std::streamsize>(suffix.size()));
  out.close();
  return !out.fail();
}

// A release version: numbers separated by single dots, at most 64 characters.
bool IsReleaseVersion(const std::string& text) {
  if (text.empty() || text.size() > 64 || text.front() == '.' || text.back() == '.') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' ? text[i - 1] == '.' : (c < '0' || c > '9')) return false;
  }
  return true;
}

// A detached CMS signature over `content` by `cert`, naming `release` in a
// signed attribute when it is not empty.
CmsPtr SignContent(X509* cert, EVP_PKEY* key, STACK_OF(X509) * chain, BIO* content, const std::string& release) {
  constexpr unsigned kFlags = CMS_BINARY | CMS_DETACHED;
  if (release.empty()) return CmsPtr(CMS_sign(cert, key, chain, content, kFlags));
  CmsPtr cms(CMS_sign(nullptr, nullptr, chain, nullptr, kFlags | CMS_PARTIAL));
  if (!cms) return nullptr;
  CMS_SignerInfo* signer = CMS_add1_signer(cms.get(), cert, key, EVP_sha256(), kFlags | CMS_PARTIAL);
  OpenSslPtr<ASN1_OBJECT, ASN1_OBJECT_free> oid(OBJ_txt2obj(tarnwall::platform::kReleaseAttributeOid, 1));
  if (signer == nullptr || !oid ||
      CMS_signed_add1_attr_by_OBJ(signer, oid.get(), V_ASN1_UTF8STRING, release.data(),
                                  static_cast<int>(release.size())) != 1 ||
      CMS_final(cms.get(), content, nullptr, kFlags) != 1) {
    return nullptr;
  }
  return cms;
}

// What the command line asks for.
struct SignOptions {
  std::string certPath, keyPath, chainPath, release;
  std::vector<std::string> files;  // in and out
};

// Reads the arguments after the program name into `o`; the refusal's text
// when they are not a command this program can follow.
std::optional<std::string> ParseArguments(int argc, char** argv, SignOptions& o) {
  std::vector<std::string> given;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option given twice has no one meaning: a release named twice would
    // sign whichever came last, so it is refused, not guessed.
    if (arg.rfind("--", 0) == 0 && std::find(given.begin(), given.end(), arg) != given.end()) {
      return arg + " given twice";
    }
    given.push_back(arg);
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    if (arg == "--cert" || arg == "--key" || arg == "--chain") {
      if (!value(arg == "--cert" ? o.certPath : arg == "--key" ? o.keyPath : o.chainPath)) {
        return arg + " wants a file";
      }
    } else if (arg == "--release") {
      if (!value(o.release) || !IsReleaseVersion(o.release)) {
        return "--release wants a version of dotted numbers, such as 2.1.15";
      }
    } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
      return "unknown option " + arg;
    } else {
      o.files.push_back(arg);
    }
  }
  if (o.certPath.empty()) return "--cert is required";
  if (o.keyPath.empty()) return "--key is required";
  if (o.files.size() != 2) return "wants two files, in and out; got " + std::to_string(o.files.size());
  return std::nullopt;
}

X509Ptr ReadCertificate(const std::string& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

KeyPtr ReadKey(const std::string& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  return KeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// Every certificate of the file at `path`; null when it cannot be opened.
StackPtr ReadChain(const std::string& path) {
  StackPtr chain(sk_X509_new_null());
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) return nullptr;
  while (X509* extra = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) sk_X509_push(chain.get(), extra);
  ERR_clear_error();  // the end of the file reads as an error
  return chain;
}

// The signature's DER; empty when it cannot be encoded.
std::string Encoded(CMS_ContentInfo* cms) {
  unsigned char* der = nullptr;
  const int length = i2d_CMS_ContentInfo(cms, &der);
  if (length <= 0) return {};
  const std::string signature(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return signature;
}

// Writes `out` as the bytes of `in` followed by `suffix`; the exit status.
int WriteSigned(const std::string& in, const std::string& out, const std::string& suffix) {
  std::error_code ec;
  if (std::filesystem::equivalent(in, out, ec)) return AppendSuffix(out, suffix) ? 0 : Fail("cannot write " + out);
  // A copy beside the output, signed and then moved into place: `out` is
  // either what it was or the whole signed file.
  const std::string temp = out + ".signing";
  std::filesystem::remove(temp, ec);
  if (!std::filesystem::copy_file(in, temp, ec) || !AppendSuffix(temp, suffix)) {
    std::filesystem::remove(temp, ec);
    return Fail("cannot write " + temp);
  }
  // The signed file keeps the permissions of the input (a script stays runnable).
  std::filesystem::permissions(temp, std::filesystem::status(in, ec).permissions(), ec);
  if (std::rename(temp.c_str(), out.c_str()) != 0) {
    std::filesystem::remove(temp, ec);
    return Fail("cannot write " + out);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto answered = tarnwall::AnswerHelpOrVersion(argc, argv, kProgram, TARNWALL_VERSION, kUsage)) {
    return *answered;
  }
  SignOptions o;
  if (const auto refusal = ParseArguments(argc, argv, o)) return Refuse(*refusal);

  const X509Ptr cert = ReadCertificate(o.certPath);
  if (!cert) return Fail("cannot read the certificate " + o.certPath);
  if (!tarnwall::platform::IsCodeSigningCertificate(cert.get())) {
    return Fail("the certificate " + o.certPath + " is not for code signing (extended key usage codeSigning and, " +
                "when a key usage is given, digitalSignature); the installer check would refuse the file");
  }
  const KeyPtr key = ReadKey(o.keyPath);
  if (!key) return Fail("cannot read the key " + o.keyPath);
  const StackPtr chain = o.chainPath.empty() ? StackPtr(sk_X509_new_null()) : ReadChain(o.chainPath);
  if (!chain) return Fail("cannot read the chain " + o.chainPath);

  BioPtr contentBio(BIO_new_file(o.files[0].c_str(), "rb"));
  if (!contentBio) return Fail("cannot read " + o.files[0]);
  const CmsPtr cms = SignContent(cert.get(), key.get(), chain.get(), contentBio.get(), o.release);
  if (!cms) return Fail("signing failed");
  const std::string signature = Encoded(cms.get());
  if (signature.empty()) return Fail("cannot encode the signature");
  return WriteSigned(o.files[0], o.files[1], tarnwall::platform::SignatureSuffix(signature));
}
