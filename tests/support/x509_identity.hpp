#pragma once

// Test-only: private keys and certificates made by the openssl tool at test
// time, in a private test tree, so that what our parser reads is never only
// what our own code wrote.

#include <string>
#include <vector>

#include "tests/support/signing_keys.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::testing {

struct CertificateOptions {
  // subjectAltName entries as openssl spells them ("URI:urn:plant:client",
  // "DNS:host"); none leaves the extension out.
  std::vector<std::string> altNames{};
  // extendedKeyUsage as openssl spells it ("clientAuth,serverAuth",
  // "1.2.3.4"); empty leaves the extension out.
  std::string extendedKeyUsage{};
  // Valid for one day of 2020 instead of from now on.
  bool expired = false;
  // Valid for one day of 2099 only.
  bool notYetValid = false;
  // Exact validity as openssl ca takes it ("20280229100000Z"); both or none.
  std::string startDate{};
  std::string endDate{};
  std::string subject = "/CN=client";
  // The signature's digest ("sha1"); empty: SHA-256.
  std::string digest{};
  // Signed by this CA (key file and PEM certificate file, see
  // caCertificate) instead of by the certificate's own key.
  std::string issuerKey{};
  std::string issuerCertificate{};
};

class X509Maker {
 public:
  X509Maker() {
    writeFile(tree_ / "ca.cnf", R"([ca]
default_ca = CA
[CA]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = anything
copy_extensions = copy
unique_subject = no
[anything]
commonName = supplied
)");
    writeFile(tree_ / "index.txt", "");
    writeFile(tree_ / "serial", "01\n");
  }

  // A new private key file; `algorithm` as openssl genpkey takes it
  // ("-algorithm rsa -pkeyopt rsa_keygen_bits:2048"). Its PEM is PKCS #8
  // ("PRIVATE KEY").
  std::string key(const std::string& algorithm) {
    std::string path = next("key.pem");
    shellOutput("openssl genpkey " + algorithm + " -out " + path + " 2>/dev/null");
    return path;
  }
  static std::string rsaKey(int bits) {
    return "-algorithm rsa -pkeyopt rsa_keygen_bits:" + std::to_string(bits);
  }

  // The key file's PEM as it is (PKCS #8), or an RSA key's PKCS #1 form
  // ("RSA PRIVATE KEY").
  static std::string pkcs8Pem(const std::string& keyPath) { return slurp(keyPath); }
  static std::string pkcs1Pem(const std::string& keyPath) {
    return shellOutput("openssl rsa -in " + keyPath + " -traditional 2>/dev/null");
  }

  // A self-signed certificate of the key, in DER.
  std::string certificate(const std::string& keyPath, const CertificateOptions& o) {
    std::string cmd = "openssl req -new -key " + keyPath + " -subj '" + o.subject + "'";
    if (!o.altNames.empty()) {
      std::string names;
      for (const std::string& n : o.altNames) names += (names.empty() ? "" : ",") + n;
      cmd += " -addext 'subjectAltName=" + names + "'";
    }
    if (!o.extendedKeyUsage.empty()) cmd += " -addext 'extendedKeyUsage=" + o.extendedKeyUsage + "'";
    std::string csr = next("req.csr");
    std::string pem = next("cert.pem");
    shellOutput(cmd + " -out " + csr);
    std::string dates = o.expired ? " -startdate 20200101000000Z -enddate 20200102000000Z" : " -days 30";
    if (o.notYetValid) dates = " -startdate 20990101000000Z -enddate 20990102000000Z";
    if (!o.startDate.empty()) dates = " -startdate " + o.startDate + " -enddate " + o.endDate;
    const std::string signer = o.issuerKey.empty()
                                   ? " -selfsign -keyfile " + keyPath
                                   : " -keyfile " + o.issuerKey + " -cert " + o.issuerCertificate;
    const std::string digest = o.digest.empty() ? "" : " -md " + o.digest;
    shellOutput("cd " + tree_.path() + " && openssl ca -batch -config ca.cnf -notext" + signer + digest +
                " -in " + csr + dates + " -out " + pem + " 2>/dev/null");
    return shellOutput("openssl x509 -in " + pem + " -outform DER");
  }

  // A CA certificate of the key, as the path of its PEM file.
  std::string caCertificate(const std::string& keyPath) {
    std::string path = next("ca.pem");
    shellOutput("openssl req -x509 -new -key " + keyPath + " -subj '/CN=Test CA' -days 30 -out " + path +
                " 2>/dev/null");
    return path;
  }

  // DER certificates as PEM "CERTIFICATE" blocks.
  std::string pem(const std::string& der) {
    std::string path = next("cert.der");
    writeFile(path, der);
    return shellOutput("openssl x509 -inform DER -in " + path);
  }

 private:
  static std::string slurp(const std::string& path) { return fs::testing::slurp(path); }
  static void writeFile(const std::string& path, const std::string& content) {
    fs::testing::writeFile(path, content, 0600);
  }
  std::string next(const std::string& name) { return tree_ / (std::to_string(++count_) + "-" + name); }

  fs::testing::TestTree tree_;
  int count_ = 0;
};

}  // namespace zorv::testing
