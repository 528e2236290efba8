/*
 * Tests reading, checking, adding and deleting SSL certificate entries in the configuration file,
 * and finding the site files that use a certificate. Each test writes the file through the
 * fixture's Put and calls the certificate functions. It then compares the returned values, or the
 * whole file text read back through Get.
 */
#include "manager/core/certificates.h"

#include <sys/stat.h>

#include "manager_files_fixture.h"

namespace kovra::manager {
namespace {

class CertificatesTest : public ManagerFilesTest {
 protected:
  static Certificate Named(const std::string& name, const std::string& key = "") {
    // Paths follow the name: Named("one") gives /c/one.crt, /c/ca.crt and /c/one.key, with an
    // empty key unless one is given.
    return {name, "/c/" + name + ".crt", "/c/ca.crt", "/c/" + name + ".key", key};
  }
  mode_t ConfigMode() {
    struct stat status {};
    EXPECT_EQ(stat(config_.c_str(), &status), 0);
    // Only the permission bits are kept, so the result compares directly with 0644 or 0600.
    return status.st_mode & 0777;
  }
};

TEST_F(CertificatesTest, ReadsListedSectionsAndSkipsIncompleteOnes) {
  Put(config_,
      "[SSL]\r\nCert=a,b,c\r\nDefault=A\r\n"
      "[a]\r\nFile=/a.crt\r\nCA=/ca.crt\r\nSecret=/a.key\r\nKey=s3cret\r\n"
      "[b]\r\nFile=/b.crt\r\nSecret=/b.key\r\n"
      "[c]\r\nFile=/c.crt\r\nCA=/ca.crt\r\nSecret=/c.key\r\n");
  const CertificateList list = ReadCertificates(config_);
  EXPECT_TRUE(list.listed_any);
  // Section b has no CA key, so it is left out of the list and named in unusable instead.
  ASSERT_EQ(list.certificates.size(), 2u);
  EXPECT_EQ(list.certificates[0].name, "a");
  EXPECT_EQ(list.certificates[0].key, "s3cret");
  EXPECT_EQ(list.certificates[1].name, "c");
  EXPECT_EQ(list.unusable, std::vector<std::string>{"b"});
  // The server finds the default section without regard to case.
  EXPECT_TRUE(IsDefaultCertificate(list, "a"));
  EXPECT_FALSE(IsDefaultCertificate(list, "c"));
  // The six characters of s3cret give six asterisks; an empty phrase gives an empty mask.
  EXPECT_EQ(MaskedPassPhrase("s3cret"), "******");
  EXPECT_EQ(MaskedPassPhrase(""), "");
}

TEST_F(CertificatesTest, RefusesNamesTheServerCouldNotTellApart) {
  Put(config_, "[SSL]\r\nCert=main,other\r\n");
  struct Case {
    Certificate certificate;
    CertificateRefusal refusal;
  };
  // A comma, closing bracket or newline makes a name unwritable. Reserved section names are
  // refused whatever their case or surrounding blanks. MAIN collides with the listed main, and a
  // blank in a pass phrase is allowed where a newline or carriage return is not.
  const Case cases[] = {
      {Named(""), CertificateRefusal::kEmptyName},
      {Named("a,b"), CertificateRefusal::kUnwritableName},
      {Named("a]b"), CertificateRefusal::kUnwritableName},
      {Named("a\nb"), CertificateRefusal::kUnwritableName},
      {Named("Settings"), CertificateRefusal::kReservedName},
      {Named("handler"), CertificateRefusal::kReservedName},
      {Named(" ssl "), CertificateRefusal::kReservedName},
      {Named("MAIN"), CertificateRefusal::kAlreadyListed},
      {Named("other"), CertificateRefusal::kAlreadyListed},
      {Named("new", "pass\nphrase"), CertificateRefusal::kUnwritablePath},
      {{"new", "/c/a\r.crt", "/ca.crt", "/a.key", ""}, CertificateRefusal::kUnwritablePath},
      {Named("new", "pass phrase"), CertificateRefusal::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.certificate.name);
    EXPECT_EQ(CheckNewCertificate(config_, c.certificate), c.refusal);
  }
}

TEST_F(CertificatesTest, AddWritesTheSectionThenTheList) {
  Put(config_, "[Settings]\r\nMaxConn=100\r\n");
  chmod(config_.c_str(), 0644);
  // The expected text below shows the first add writing section one before the SSL section that
  // holds the list.
  ASSERT_TRUE(AddCertificate(config_, Named("one")).ok());
  EXPECT_EQ(ConfigMode(), 0644u);  // no pass phrase yet
  ASSERT_TRUE(WriteDefaultCertificate(config_, "one").ok());
  ASSERT_TRUE(AddCertificate(config_, Named("two", "secret")).ok());
  EXPECT_EQ(Get(config_),
            "[Settings]\r\nMaxConn=100\r\n"
            "[one]\r\nFile=/c/one.crt\r\nCA=/c/ca.crt\r\nSecret=/c/one.key\r\nKey=\r\n"
            "[SSL]\r\nCert=one,two\r\nDefault=one\r\n"
            "[two]\r\nFile=/c/two.crt\r\nCA=/c/ca.crt\r\nSecret=/c/two.key\r\nKey=secret\r\n");
  // Storing a pass phrase narrows the file to owner read and write.
  EXPECT_EQ(ConfigMode(), 0600u);
  // A later write keeps the mode.
  ASSERT_TRUE(WriteDefaultCertificate(config_, "two").ok());
  EXPECT_EQ(ConfigMode(), 0600u);
}

TEST_F(CertificatesTest, DeleteRemovesTheFirstReferenceAndTheSection) {
  Put(config_,
      "[SSL]\r\nCert=a,b,a\r\nDefault=A\r\n"
      "[a]\r\nFile=/a.crt\r\nCA=/ca.crt\r\nSecret=/a.key\r\nKey=\r\n"
      "[b]\r\nFile=/b.crt\r\nCA=/ca.crt\r\nSecret=/b.key\r\nKey=\r\n");
  const std::vector<Certificate> loaded = ReadCertificates(config_).certificates;
  // A name not among the loaded certificates is refused, and the file text checked below shows it
  // unchanged.
  EXPECT_EQ(DeleteCertificateReference(config_, "c", loaded), CertificateDeleteResult::kNotLoaded);
  EXPECT_EQ(DeleteCertificateReference(config_, "a", loaded), CertificateDeleteResult::kDeleted);
  // Only the first a leaves the list. Default=A is emptied because it names a without regard to
  // case, and section a is removed.
  EXPECT_EQ(Get(config_),
            "[SSL]\r\nCert=b,a\r\nDefault=\r\n"
            "[b]\r\nFile=/b.crt\r\nCA=/ca.crt\r\nSecret=/b.key\r\nKey=\r\n");
  // The second "a" now has no section.
  EXPECT_EQ(ReadCertificates(config_).unusable, std::vector<std::string>{"a"});

  Put(config_, "[SSL]\r\nCert=\r\n");
  // With an empty list the result is kListEmpty, even for a name that was loaded.
  EXPECT_EQ(DeleteCertificateReference(config_, "b", loaded), CertificateDeleteResult::kListEmpty);
}

TEST_F(CertificatesTest, FindsTheSitesThatUseACertificate) {
  Put(folder_ + "/Hosts/b.ini", "[VirtualHost]\r\nuse_ssl=1\r\nssl_section=main\r\n");
  Put(folder_ + "/Hosts/A.INI", "[VirtualHost]\r\nuse_ssl=１\r\nssl_section=main\r\n");
  Put(folder_ + "/Hosts/c.ini", "[VirtualHost]\r\nuse_ssl=0\r\nssl_section=main\r\n");
  Put(folder_ + "/Hosts/d.ini", "[VirtualHost]\r\nuse_ssl=1\r\nssl_section=Main\r\n");
  Put(folder_ + "/Hosts/e.txt", "[VirtualHost]\r\nuse_ssl=1\r\nssl_section=main\r\n");
  // Only ini files with use_ssl on and an exact ssl_section match count. c has use_ssl 0, d names
  // Main, and e.txt is not an ini file. A.INI counts with its fullwidth one, and names come back
  // without their extension.
  EXPECT_EQ(SitesUsingCertificate(folder_, "main"), (std::vector<std::string>{"A", "b"}));
  // A hosts folder that does not exist gives an empty list.
  EXPECT_TRUE(SitesUsingCertificate(folder_ + "/missing", "main").empty());
}

}  // namespace
}  // namespace kovra::manager
