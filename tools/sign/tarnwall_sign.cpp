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

}  // namespace

int main(int argc, char** argv) {
  if (const auto answered = tarnwall::AnswerHelpOrVersion(argc, argv, kProgram, TARNWALL_VERSION, kUsage)) {
    return *answered;
  }
  std::string certPath, keyPath, chainPath, release;
  std::vector<std::string> files;
  std::vector<std::string> given;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option given twice has no one meaning: a release named twice would
    // sign whichever came last, so it is refused, not guessed.
    if (arg.rfind("--", 0) == 0 && std::find(given.begin(), given.end(), arg) != given.end()) {
      return Refuse(arg + " given twice");
    }
    given.push_back(arg);
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    if (arg == "--cert" || arg == "--key" || arg == "--chain") {
      if (!value(arg == "--cert" ? certPath : arg == "--key" ? keyPath : chainPath)) {
        return Refuse(arg + " wants a file");
      }
    } else if (arg == "--release") {
      if (!value(release) || !IsReleaseVersion(release)) {
        return Refuse("--release wants a version of dotted numbers, such as 2.1.15");
      }
    } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
      return Refuse("unknown option " + arg);
    } else {
      files.push_back(arg);
    }
  }
  if (certPath.empty()) return Refuse("--cert is required");
  if (keyPath.empty()) return Refuse("--key is required");
  if (files.size() != 2) return Refuse("wants two files, in and out; got " + std::to_string(files.size()));

  BioPtr certBio(BIO_new_file(certPath.c_str(), "r"));
  X509Ptr cert(certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return Fail("cannot read the certificate " + certPath);
  if (!tarnwall::platform::IsCodeSigningCertificate(cert.get())) {
    return Fail("the certificate " + certPath + " is not for code signing (extended key usage codeSigning and, " +
                "when a key usage is given, digitalSignature); the installer check would refuse the file");
  }
  BioPtr keyBio(BIO_new_file(keyPath.c_str(), "r"));
  KeyPtr key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return Fail("cannot read the key " + keyPath);

  StackPtr chain(sk_X509_new_null());
  if (!chainPath.empty()) {
    BioPtr chainBio(BIO_new_file(chainPath.c_str(), "r"));
    if (!chainBio) return Fail("cannot read the chain " + chainPath);
    while (X509* extra = PEM_read_bio_X509(chainBio.get(), nullptr, nullptr, nullptr)) sk_X509_push(chain.get(), extra);
    ERR_clear_error();  // the end of the file reads as an error
  }

  BioPtr contentBio(BIO_new_file(files[0].c_str(), "rb"));
  if (!contentBio) return Fail("cannot read " + files[0]);
  CmsPtr cms = SignContent(cert.get(), key.get(), chain.get(), contentBio.get(), release);
  if (!cms) return Fail("signing failed");
  unsigned char* der = nullptr;
  const int length = i2d_CMS_ContentInfo(cms.get(), &der);
  if (length <= 0) return Fail("cannot encode the signature");
  const std::string signature(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  const std::string suffix = tarnwall::platform::SignatureSuffix(signature);

  std::error_code ec;
  if (std::filesystem::equivalent(files[0], files[1], ec)) {
    return AppendSuffix(files[1], suffix) ? 0 : Fail("cannot write " + files[1]);
  }
  // A copy beside the output, signed and then moved into place: `out` is
  // either what it was or the whole signed file.
  const std::string temp = files[1] + ".signing";
  std::filesystem::remove(temp, ec);
  if (!std::filesystem::copy_file(files[0], temp, ec) || !AppendSuffix(temp, suffix)) {
    std::filesystem::remove(temp, ec);
    return Fail("cannot write " + temp);
  }
  // The signed file keeps the permissions of the input (a script stays runnable).
  std::filesystem::permissions(temp, std::filesystem::status(files[0], ec).permissions(), ec);
  if (std::rename(temp.c_str(), files[1].c_str()) != 0) {
    std::filesystem::remove(temp, ec);
    return Fail("cannot write " + files[1]);
  }
  return 0;
}
