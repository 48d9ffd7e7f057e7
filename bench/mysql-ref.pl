#!/usr/bin/perl
# Reference loop for the MySQL / MariaDB run of bench/run.sh: what the server
# answers without quarrow in between. CLIENTS processes each open one
# connection, prepare (server side, binary protocol)
#   SELECT * FROM bench_items WHERE id = ?
# and execute it with random keys 1..ROWS for SECONDS, all starting at the same
# moment. Prints one line: REF <queries/s> <queries> <errors>.
#
#   MYSQL_PWD=... bench/mysql-ref.pl HOST PORT USER DATABASE SECONDS CLIENTS ROWS
#
# Needs DBD::MariaDB (Debian: libdbd-mariadb-perl, scripts/install-deps.sh --bench).
use strict;
use warnings;
use DBI;
use Time::HiRes qw(time sleep);

my ($host, $port, $user, $database, $seconds, $clients, $rows) = @ARGV;
die "usage: $0 HOST PORT USER DATABASE SECONDS CLIENTS ROWS\n" unless defined $rows;
my $password = $ENV{MYSQL_PWD} // '';
my $dsn = "DBI:MariaDB:database=$database;host=$host;port=$port;mariadb_server_prepare=1";

# Every client connects and prepares first; the timed loop starts for all of
# them at the same instant, so connection set-up is not counted.
my $start = time() + 1.0 + 0.02 * $clients;
my $end = $start + $seconds;
my @readers;
for my $n (1 .. $clients) {
  pipe(my $r, my $w) or die "pipe: $!";
  my $pid = fork() // die "fork: $!";
  if ($pid == 0) {
    close $r;
    srand($$ ^ int(time() * 1000));
    my ($done, $errors) = (0, 0);
    my $dbh = DBI->connect($dsn, $user, $password,
                           { RaiseError => 0, PrintError => 0, AutoCommit => 1 });
    if (!$dbh) {
      print $w "0 1 " . DBI->errstr . "\n";
      exit 0;
    }
    my $sth = $dbh->prepare('SELECT * FROM bench_items WHERE id = ?');
    my $now = time();
    sleep($start - $now) if $now < $start;
    while (time() < $end) {
      my $rows_back = $sth->execute(1 + int(rand($rows)))
        ? $sth->fetchall_arrayref() : undef;
      if ($rows_back && @$rows_back == 1) { $done++ } else { $errors++ }
    }
    $dbh->disconnect;
    print $w "$done $errors\n";
    exit 0;
  }
  close $w;
  push @readers, $r;
}

my ($total, $errors, $first_error) = (0, 0, undef);
for my $r (@readers) {
  my $line = <$r> // "0 1 client died\n";
  chomp $line;
  my ($done, $bad, $why) = split / /, $line, 3;
  $total += $done;
  $errors += $bad;
  $first_error //= $why if defined $why && length $why;
}
1 while wait() > 0;
printf "REF %.1f %d %d\n", $total / $seconds, $total, $errors;
print STDERR "first error: $first_error\n" if defined $first_error;
