#!/usr/bin/perl
# An independent signer for the tests: signs one request with Debian's
# AWS::Signature4 and prints its Authorization header.
#   sigv4_reference.pl ACCESS_KEY SECRET_KEY REGION SERVICE METHOD HOST [NAME:VALUE ...] < BODY
use strict;
use warnings;
use AWS::Signature4;
use HTTP::Request;

my ($access_key, $secret_key, $region, $service, $method, $host, @headers) = @ARGV;
my $body = do { local $/; <STDIN> };
$body = '' unless defined $body;

# The module takes the service name from the URL's host; the Host header, which
# is what gets signed, carries the real host.
my $request = HTTP::Request->new($method => "https://$service.$region.amazonaws.com/");
$request->header(Host => $host);
for my $h (@headers) {
    my ($name, $value) = split /:/, $h, 2;
    $request->header($name => $value);
}
$request->content($body);
AWS::Signature4->new(-access_key => $access_key, -secret_key => $secret_key)->sign($request, $region);
print $request->header('Authorization');
