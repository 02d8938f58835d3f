#!/usr/bin/perl
# A time-stamping authority for development signing (RFC 3161 over HTTP, on
# loopback only): every POSTed time-stamp query is answered by `openssl ts
# -reply` with the certificate and key given, at the current time.
#
#   tools/dev-tsa.pl <tsa.pem> <tsa.key> <port-file>
#
# listens on a free port of 127.0.0.1, writes its number to <port-file> once
# it listens, and serves until it is ended. The certificate must be a
# time-stamping one (extended key usage timeStamping, critical), as
# tools/dev-tls.sh makes. The signing scripts start it around osslsigncode's
# `-ts http://127.0.0.1:<port>` and end it after.
use strict;
use warnings;
use IO::Socket::INET;
use File::Temp qw(tempdir);

my $usage = "usage: dev-tsa.pl <tsa.pem> <tsa.key> <port-file>\n";
if (@ARGV && $ARGV[0] eq '--help') { print $usage; exit 0; }
if (@ARGV && $ARGV[0] =~ /^-/) { print STDERR "dev-tsa.pl: unknown option $ARGV[0]\n$usage"; exit 2; }
@ARGV == 3 or do { print STDERR $usage; exit 2; };
my ($cert, $key, $port_file) = @ARGV;
my $dir = tempdir(CLEANUP => 1);
open(my $cnf, '>', "$dir/tsa.cnf") or die "dev-tsa: $!\n";
print $cnf <<"CNF";
[tsa]
default_tsa = dev
[dev]
serial = $dir/serial
crypto_device = builtin
signer_digest = sha256
default_policy = 1.3.6.1.4.1.55555.1
digests = sha256, sha384, sha512
ess_cert_id_alg = sha256
CNF
close($cnf);
open(my $serial, '>', "$dir/serial") or die "dev-tsa: $!\n";
# A serial of its own per run (the time and a random part), as a TSA's
# serials never repeat.
printf $serial "%08X%08X\n", time(), int(rand(0xFFFFFFFF));
close($serial);

my $server = IO::Socket::INET->new(LocalAddr => '127.0.0.1', LocalPort => 0, Listen => 8, Proto => 'tcp',
                                   ReuseAddr => 1) or die "dev-tsa: cannot listen: $!\n";
open(my $port, '>', "$port_file.tmp") or die "dev-tsa: $!\n";
print $port $server->sockport(), "\n";
close($port);
rename("$port_file.tmp", $port_file) or die "dev-tsa: $!\n";

while (my $client = $server->accept()) {
  binmode($client);
  $client->autoflush(1);
  my $length = 0;
  my $line = <$client>;
  next unless defined $line;
  while (defined(my $header = <$client>)) {
    last if $header =~ /^\r?\n$/;
    $length = $1 if $header =~ /^Content-Length:\s*(\d+)/i;
  }
  my $query = '';
  while (length($query) < $length) {
    my $got = read($client, $query, $length - length($query), length($query));
    last unless $got;
  }
  my ($status, $reply) = ('400 Bad Request', '');
  if ($line =~ /^POST / && $length > 0 && $length < 65536) {
    open(my $out, '>:raw', "$dir/query.tsq") or die "dev-tsa: $!\n";
    print $out $query;
    close($out);
    unlink("$dir/reply.tsr");
    # openssl's chatter goes to a file, shown only when it fails.
    my $made = system('/bin/sh', '-c', 'openssl ts -reply -config "$0/tsa.cnf" -queryfile "$0/query.tsq" ' .
                      '-signer "$1" -inkey "$2" -out "$0/reply.tsr" >"$0/openssl.log" 2>&1', $dir, $cert, $key) == 0;
    if (!$made && open(my $log, '<', "$dir/openssl.log")) {
      print STDERR "dev-tsa: openssl ts -reply failed:\n", <$log>;
      close($log);
    }
    if ($made && open(my $in, '<:raw', "$dir/reply.tsr")) {
      local $/;
      $reply = <$in>;
      close($in);
      $status = '200 OK';
    } else {
      $status = '500 Internal Server Error';
    }
  }
  print $client "HTTP/1.1 $status\r\nContent-Type: application/timestamp-reply\r\n",
                "Content-Length: ", length($reply), "\r\nConnection: close\r\n\r\n", $reply;
  close($client);
}
